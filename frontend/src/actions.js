// Everything the user and the core can make happen: each action changes the state record and
// redraws. Commands go through the bridge, account work through the cloud module.
import * as bridge from './bridge.js';
import { signInOrigin, webAppBaseUrl } from './settings.js';
import {
  catalogueEntry,
  firstLocalKey,
  knownKeys,
  localFor,
  projectKey,
  selectedProject,
  state,
} from './state.js';
import { errorText, intervalSeconds, platformWords } from './text.js';

const deviceWord = () => platformWords(state.git && state.git.os).mac;

let render = () => {};
let cloud = null;
let cancelCatalogue = null;

export function connect(renderFn, cloudApi) {
  render = renderFn;
  cloud = cloudApi;
}

const ignore = () => {};

// A refresh asked for while one runs does not start another beside it (at start-up the sign-in
// report, the start-up step and the catalogue's first selection all ask within a few
// milliseconds, and each would read every folder's git state): it waits for the running one and
// then for one more, started after it, so that what it reads is as new as the request. Every
// request asked meanwhile shares that one more.
let refreshRunning = null;
let refreshNext = null;

export function refresh() {
  if (!refreshRunning) {
    refreshRunning = readState().finally(() => {
      refreshRunning = null;
    });
    return refreshRunning;
  }
  if (!refreshNext) {
    refreshNext = refreshRunning.then(ignore, ignore).then(() => {
      refreshNext = null;
      return refresh();
    });
  }
  return refreshNext;
}

// The reads go out together and their answers are taken in order: a refresh waits for the
// slowest read, not for the sum of them. History and conflicts belong to the selection, so they
// are asked once the projects are in (a catalogue answer meanwhile may have chosen one).
async function readState() {
  const projects = bridge.invoke('list_projects');
  const statuses = bridge.invoke('project_statuses');
  const prefs = bridge.invoke('get_preferences');
  const indicators = bridge.invoke('sync_indicators').catch(() => []);
  // Only the first failure is reported; the others would go unheard.
  statuses.catch(ignore);
  prefs.catch(ignore);
  state.localProjects = await projects;
  state.localReady = true;
  state.statuses = await statuses;
  noteSynced(state.statuses);
  state.prefs = await prefs;
  state.indicators = await indicators;
  state.refreshed = true;
  const id = state.selectedId ?? null;
  const history = bridge.invoke('project_history', { id });
  const conflicts = id ? bridge.invoke('project_conflicts', { id }).catch(() => null) : null;
  state.history = await history;
  if (!id) {
    state.conflicts = [];
    state.conflictPath = '';
    return;
  }
  const found = await conflicts;
  if (!found) {
    state.conflicts = [];
    state.conflictPath = '';
    return;
  }
  state.conflicts = found;
  if (!state.conflicts.some((c) => c.path === state.conflictPath)) {
    state.conflictPath = state.conflicts.length ? state.conflicts[0].path : '';
  }
}

// The core's statuses carry no time, but the panel lives as long as the app and sees every
// change: a project whose status became "synced" (or changed while synced) synced just now.
function noteSynced(statuses) {
  const now = Date.now();
  for (const s of statuses || []) {
    const seen = `${s.state}\u0000${s.detail}`;
    if (s.state === 'synced' && state.seenStatus[s.id] !== seen) state.lastSynced[s.id] = now;
    state.seenStatus[s.id] = seen;
  }
}

// Runs one action with its control busy: `name` is set in state.running meanwhile, so the view
// marks that control busy and disables the ones that would start it again. A second start while
// it runs does nothing.
async function busy(name, work) {
  if (state.running[name]) return;
  state.running = { ...state.running, [name]: true };
  try {
    await work();
  } finally {
    const { [name]: _done, ...rest } = state.running;
    state.running = rest;
  }
}

// Says where the error and message lines belong: next to the control that produced them.
function outcomeAt(slot) {
  state.lineAt = slot;
}

// Refresh and redraw; a failed refresh shows its text rather than a stale view silently.
export async function refreshAndRender() {
  try {
    await refresh();
  } catch (failure) {
    state.error = errorText(failure);
  }
  render();
}

// The refresh asked for by a "status" or "history" event. Events come in bursts (every project's
// fetch, a cycle's steps), so one such refresh runs at a time and those asked for meanwhile
// become one more after it; while the panel is hidden the refresh waits until it is shown again,
// and then shows what is current.
const eventRefresh = { running: false, again: false, whenShown: false };

export async function refreshForEvent() {
  if (document.hidden) {
    eventRefresh.whenShown = true;
    return;
  }
  if (eventRefresh.running) {
    eventRefresh.again = true;
    return;
  }
  eventRefresh.running = true;
  try {
    do {
      eventRefresh.again = false;
      await refreshAndRender();
    } while (eventRefresh.again && !document.hidden);
    if (eventRefresh.again) eventRefresh.whenShown = true;
  } finally {
    eventRefresh.running = false;
  }
}

document.addEventListener('visibilitychange', () => {
  if (!document.hidden && eventRefresh.whenShown) {
    eventRefresh.whenShown = false;
    refreshForEvent();
  }
});

// ----- account -----

function stopCatalogue() {
  if (cancelCatalogue) {
    cancelCatalogue();
    cancelCatalogue = null;
  }
}

export function onAuthReport(user) {
  state.user = user;
  state.authReady = true;
  stopCatalogue();
  if (user) {
    state.projectsReady = false;
    // Asked for first: the first complete screen waits for it.
    cancelCatalogue = cloud.watchProjects(user.uid, onCatalogue, onCatalogueError);
    bridge
      .invoke('set_commit_author', { name: user.displayName || user.email || '', email: user.email || '' })
      .catch(ignore);
    render();
  } else {
    state.projectsReady = true;
    state.cloudProjects = [];
    state.selectedId = null;
    render();
  }
  refreshAndRender();
}

function onCatalogue(projects) {
  state.projectsReady = true;
  state.cloudProjects = projects;
  if (!state.selectedId || !knownKeys().has(state.selectedId)) {
    const first = firstLocalKey();
    const changed = first !== state.selectedId;
    state.selectedId = first;
    // History and conflicts belong to the selection, so a new one needs fresh ones.
    if (changed) {
      render();
      refreshAndRender();
      return;
    }
  }
  render();
}

function onCatalogueError(failure) {
  state.projectsReady = true;
  state.error = errorText(failure);
  render();
}

export async function signOut() {
  stopCatalogue();
  try {
    await cloud.signOut();
  } catch (failure) {
    state.error = errorText(failure);
    render();
  }
}

// How long a browser sign-in started here waits for its code. Codes arriving outside that
// window were not asked for here: any web page can launch a linteldocs: link.
export const signInWindowMs = 5 * 60 * 1000;

function signInPending() {
  return Date.now() < state.signInUntil;
}

export async function redeemCode(code, slot = 'redeem') {
  state.busy = true;
  state.error = '';
  state.message = 'Signing in…';
  outcomeAt(slot);
  state.running = { ...state.running, [slot]: true };
  render();
  try {
    await cloud.redeemCode(code.trim());
    state.authCode = '';
    delete state.drafts['auth-code'];
    state.signInUntil = 0;
    state.codeOffer = null;
    state.message = 'Signed in';
  } catch (failure) {
    state.error = errorText(failure);
    state.message = '';
  }
  const { [slot]: _done, ...rest } = state.running;
  state.running = rest;
  state.busy = false;
  render();
}

// A code from the loopback callback or a deep link. While a sign-in started in this panel is
// waiting it is that sign-in's answer; otherwise the user is asked first, and told which account
// the code would sign in.
export async function codeArrived(code) {
  const text = String(code ?? '').trim();
  if (!text) return;
  if (signInPending()) {
    await redeemCode(text, 'signin');
    return;
  }
  let offer;
  try {
    offer = await cloud.exchangeCode(text);
  } catch (failure) {
    state.error = errorText(failure);
    state.message = '';
    outcomeAt('code-offer');
    render();
    return;
  }
  state.codeOffer = offer;
  state.focusNext = '#accept-code';
  render();
}

export async function acceptCodeOffer() {
  const offer = state.codeOffer;
  if (!offer) return;
  await busy('accept-code', async () => {
    state.error = '';
    state.message = 'Signing in…';
    outcomeAt('code-offer');
    render();
    try {
      await cloud.signInWithToken(offer.token);
      state.codeOffer = null;
      state.message = 'Signed in';
    } catch (failure) {
      state.error = errorText(failure);
      state.message = '';
    }
  });
  render();
}

export function dismissCodeOffer() {
  state.codeOffer = null;
  state.message = '';
  render();
}

export async function redeemPasted(fieldText) {
  const code = String(fieldText ?? '').trim() || state.authCode.trim();
  if (!code) {
    state.error = 'Paste the desktop auth code first.';
    render();
    return;
  }
  await redeemCode(code);
}

export async function browserSignIn() {
  state.busy = true;
  state.error = '';
  state.message = 'Waiting for browser sign-in…';
  state.signInUntil = Date.now() + signInWindowMs;
  outcomeAt('signin');
  render();
  try {
    const callback = await bridge.invoke('begin_desktop_auth');
    const url = new URL('/desktop-auth/', signInOrigin);
    url.searchParams.set('callback', callback);
    await bridge.openUrl(url.toString());
    state.message = 'Finish signing in on the website. This window will update automatically.';
  } catch (failure) {
    state.error = errorText(failure);
    state.message = '';
    state.signInUntil = 0;
  }
  state.busy = false;
  render();
}

export async function handleDeepLinks(urls) {
  for (const text of urls || []) {
    let url;
    try {
      url = new URL(text);
    } catch (failure) {
      state.error = errorText(failure);
      render();
      continue;
    }
    if (url.protocol !== 'linteldocs:') continue;
    const code = url.searchParams.get('code');
    if (code) await codeArrived(code);
  }
}

export async function triggersFired(report) {
  const r = report || {};
  const projectId = r.cloudProjectId || r.localProjectId;
  if (!state.user) {
    state.error = 'Trigger matched locally but you are signed out — cloud invoke skipped.';
    render();
    return;
  }
  if (!projectId) {
    state.error = 'Trigger matched but this folder is not linked to a cloud project.';
    render();
    return;
  }
  for (const entry of r.fired || []) {
    try {
      await cloud.invokeTrigger({
        projectId,
        filePath: entry.path,
        fire: entry.fire,
        commit: r.commit,
        changed: entry.changed || [],
      });
      state.message = `Cloud invoke ok: ${entry.fire}`;
    } catch (failure) {
      state.error = errorText(failure);
    }
    render();
  }
  await refreshAndRender();
}

// ----- environment gate -----

export async function gateCommand(command) {
  let failed = false;
  await busy(command, async () => {
    render();
    try {
      state.message = await bridge.invoke(command);
    } catch {
      failed = true;
    }
  });
  render();
  return failed;
}

export async function checkGitAgain() {
  state.message = '';
  await busy('recheck', async () => {
    render();
    try {
      state.git = await bridge.invoke('git_setup');
      const g = state.git;
      if (g && !(g.installed && g.github)) {
        state.message = g.installed ? 'Git is there; GitHub is still not connected.' : 'Git is still missing.';
      }
    } catch {
      // The gate's buttons fail quietly; the user can press again.
    }
  });
  render();
}

export function skipGit() {
  state.gitDismissed = true;
  state.message = '';
  render();
}

// ----- rail -----

export function toggleAdding() {
  state.adding = !state.adding;
  state.pendingInstallId = null;
  state.query = '';
  state.screen = 'project';
  render();
}

export function selectProject(key) {
  if (key !== state.selectedId) state.confirm = null;
  state.selectedId = key;
  state.pendingInstallId = null;
  state.adding = false;
  state.screen = 'project';
  state.tab = 'overview';
  refreshAndRender();
}

export function openAddView(id) {
  state.pendingInstallId = id;
  state.screen = 'project';
  render();
}

export function openSettings() {
  state.confirm = null;
  state.adding = false;
  state.pendingInstallId = null;
  state.screen = 'settings';
  render();
}

export function openWebsite() {
  bridge.invoke('open_website').catch(ignore);
}

// ----- sync -----

const syncedMs = 2500;

export async function runSync(target) {
  if (state.syncingId) return;
  state.syncingId = target;
  state.syncedId = null;
  state.error = '';
  state.message = '';
  outcomeAt(target === 'all' ? 'sync-all' : 'sync');
  render();
  try {
    const rows = await bridge.invoke('sync_now');
    const list = Array.isArray(rows) ? rows : [];
    const now = Date.now();
    for (const r of list) if (r.ok) state.lastSynced[r.id] = now;
    await refresh();
    const found =
      target === 'all' ? null : list.find((r) => r.id === target || r.cloudProjectId === target);
    const failed = target === 'all' ? list.find((r) => !r.ok) : found && !found.ok ? found : null;
    if ((target !== 'all' && !found) || !list.length) {
      state.error = 'Link a local folder before syncing.';
    } else if (failed) {
      state.error = failed.detail;
    } else {
      state.syncedId = target;
      const text =
        target === 'all'
          ? list.map((r) => r.detail).filter(Boolean).join(' · ')
          : found.detail;
      state.message = text || 'Synced with GitHub';
    }
  } catch (failure) {
    state.error = errorText(failure);
  }
  state.syncingId = null;
  render();
  if (state.syncedId === target) {
    setTimeout(() => {
      if (state.syncedId !== target) return;
      state.syncedId = null;
      state.message = '';
      render();
    }, syncedMs);
  }
}

// ----- project detail -----

export function setTab(tab) {
  state.tab = tab || 'overview';
  state.confirm = null;
  if (state.tab === 'history' || state.tab === 'conflicts') refreshAndRender();
  else render();
}

export function showConflict(path) {
  state.conflictPath = path;
  render();
}

export async function linkFolder() {
  const p = selectedProject();
  if (!p || state.running.link || state.running.pick) return;
  state.running = { ...state.running, pick: true };
  render();
  let folder = null;
  try {
    await bridge.invoke('hold_panel').catch(ignore);
    const answer = await bridge.openDirectory();
    // One directory was asked for; anything but a single path counts as no choice.
    const path = Array.isArray(answer) && answer.length === 1 ? answer[0] : answer;
    if (typeof path === 'string' && path) folder = path;
  } catch {
    // A picker that fails is treated like one that was cancelled.
  } finally {
    await bridge.invoke('release_panel').catch(ignore);
    const { pick: _done, ...rest } = state.running;
    state.running = rest;
  }
  if (!folder) return;
  await busy('link', async () => {
    state.error = '';
    state.message = 'Fetching the repository from GitHub…';
    state.progress = { folder, phase: '', percent: null };
    outcomeAt('link');
    render();
    try {
      state.message = await bridge.invoke('link_folder', {
        folder,
        name: p.name,
        githubRepo: p.githubRepo || '',
        team: p.scope === 'team',
        cloudProjectId: p.id,
      });
    } catch (failure) {
      state.message = '';
      state.error = errorText(failure);
    }
    state.progress = null;
    await refreshAndRender();
  });
  if (!state.error) state.focusNext = '#sync';
  render();
}

// git's own progress lines while a clone runs, as the core reports them.
export function cloneProgress(report) {
  if (!state.running.link || !report || typeof report !== 'object') return;
  state.progress = { ...state.progress, ...report };
  render();
}

// Unlinking, removing and keeping one side of a conflict are asked first; the question says
// what happens to the files. `origin` is where the focus goes back on "Cancel".
export function askFirst(kind, origin, side) {
  state.confirm = { kind, origin, side: side || null };
  state.focusNext = '#confirm-yes';
  render();
}

export function cancelConfirm() {
  const origin = state.confirm && state.confirm.origin;
  state.confirm = null;
  if (origin) state.focusNext = origin;
  render();
}

export function confirmYes() {
  const c = state.confirm;
  if (!c) return;
  state.confirm = null;
  if (c.kind === 'unlink') return unlinkFolder();
  if (c.kind === 'remove') return removeFromDesktop();
  if (c.kind === 'keep') return keepVersion(c.side);
}

export async function unlinkFolder() {
  const local = localFor(state.selectedId);
  if (!local) return;
  await busy('unlink', async () => {
    render();
    try {
      await bridge.invoke('unlink_folder', { id: local.id });
    } catch {
      return;
    }
    state.error = '';
    state.message = 'Folder unlinked. Choose where to link it again.';
    outcomeAt('link');
    state.focusNext = '#link';
    await refresh().catch((failure) => {
      state.error = errorText(failure);
    });
  });
  render();
}

export async function removeFromDesktop() {
  const local = localFor(state.selectedId);
  if (!local) return;
  await busy('remove', async () => {
    render();
    try {
      await bridge.invoke('unlink_project', { id: local.id });
    } catch {
      return;
    }
    state.selectedId = null;
    state.error = '';
    state.message = `Removed from this ${deviceWord()}`;
    outcomeAt('remove');
    try {
      await refresh();
    } catch (failure) {
      state.error = errorText(failure);
    }
    state.selectedId = firstLocalKey();
    state.focusNext = state.selectedId ? '.rail-list .row.selected' : '#add-project';
  });
  render();
}

export function openFolder() {
  const local = localFor(state.selectedId);
  if (local) bridge.invoke('open_folder', { id: local.id }).catch(ignore);
}

export function openInWebApp() {
  if (!state.selectedId) return;
  // The key is one path segment; encoding keeps an odd id from reaching another page.
  const url = `${webAppBaseUrl}/projects/${encodeURIComponent(state.selectedId)}`;
  bridge.openUrl(url).catch(ignore);
}

export function openRepo(url) {
  bridge.openUrl(url).catch(ignore);
}

export async function keepVersion(side) {
  const id = state.selectedId;
  const path = state.conflictPath || (state.conflicts[0] && state.conflicts[0].path);
  if (!id || !path || !side) return;
  await busy('resolve', async () => {
    state.error = '';
    state.message = '';
    state.resolvingSide = side;
    outcomeAt('resolve');
    render();
    try {
      state.message = await bridge.invoke('resolve_conflict', { id, path, side });
      await refresh();
    } catch (failure) {
      state.error = errorText(failure);
    }
    state.resolvingSide = null;
  });
  render();
}

// ----- panel hold around the sync-mode drop-down -----

const releaseDelayMs = 400;
let releaseTimer = null;

export function holdForDropDown() {
  clearTimeout(releaseTimer);
  releaseTimer = null;
  bridge.invoke('hold_panel').catch(ignore);
}

export function releaseSoon() {
  clearTimeout(releaseTimer);
  releaseTimer = setTimeout(() => {
    releaseTimer = null;
    bridge.invoke('release_panel').catch(ignore);
  }, releaseDelayMs);
}

export async function saveProjectSync(mode, intervalField) {
  const id = state.selectedId;
  if (!id) return;
  const syncMode = mode === 'manual' ? 'manual' : 'auto';
  let raw = 300;
  if (intervalField) raw = intervalField.value.trim() === '' ? 0 : Number(intervalField.value);
  const debounceMs = Math.round(intervalSeconds(raw) * 1000);
  const typed = intervalField ? intervalField.value : null;
  try {
    await bridge.invoke('set_project_sync', { id, syncMode, debounceMs });
  } catch {
    return;
  }
  const local = state.localProjects.find((p) => projectKey(p) === id || p.id === id);
  if (local) {
    local.sync_mode = syncMode;
    local.debounce_ms = debounceMs;
  }
  // What was saved is now the record's value; a draft typed since then stays.
  if (state.drafts[`sync-mode:${id}`] === mode) delete state.drafts[`sync-mode:${id}`];
  if (typed !== null && state.drafts[`sync-interval:${id}`] === typed) {
    delete state.drafts[`sync-interval:${id}`];
  }
}

// ----- add view and settings -----

export async function installProject(id, mode) {
  const entry = catalogueEntry(id);
  if (!entry || state.running.install) return;
  const syncMode = mode === 'manual' ? 'manual' : 'auto';
  let failed = false;
  await busy('install', async () => {
    state.installMode = syncMode;
    render();
    try {
      await bridge.invoke('install_project', {
        id: entry.id,
        name: entry.name,
        githubRepo: entry.githubRepo || '',
        team: entry.scope === 'team',
        syncMode,
      });
    } catch {
      failed = true;
    }
  });
  if (failed) {
    render();
    return;
  }
  outcomeAt('link');
  state.selectedId = entry.id;
  state.pendingInstallId = null;
  state.adding = false;
  state.screen = 'project';
  state.tab = 'overview';
  state.message = `${entry.name} is on this ${deviceWord()} with ${syncMode} sync. Link a folder to clone or pull the repo.`;
  await refreshAndRender();
}

export async function savePreferences(startupBox) {
  const prefs = state.prefs || {};
  const preferences = {
    debounce_ms: prefs.debounce_ms ?? 300000,
    pull_interval_secs: prefs.pull_interval_secs ?? 300,
    run_on_startup: startupBox ? startupBox.checked : true,
    invoke_url: '',
  };
  let failed = false;
  await busy('prefs', async () => {
    render();
    try {
      await bridge.invoke('set_preferences', { preferences });
    } catch {
      failed = true;
    }
  });
  if (failed) {
    render();
    return;
  }
  if (state.drafts.startup === preferences.run_on_startup) delete state.drafts.startup;
  state.error = '';
  state.message = 'Preferences saved';
  outcomeAt('prefs');
  await refreshAndRender();
}

