// Markup of every screen, drawn from the state record. Views only build strings; app.js puts
// them into #app and wires the controls. Anything that did not come from this file is esc()'d.
import { githubIcon, outwardIcon, plusIcon, settingsIcon } from './icons.js';
import {
  catalogueEntry,
  indicatorFor,
  knownKeys,
  localFor,
  projectKey,
  selectedProject,
  state,
  statusFor,
} from './state.js';
import {
  commitFiles,
  commitTime,
  compareNames,
  conflictText,
  esc,
  initials,
  platformWords,
  repoWebUrl,
} from './text.js';

const words = () => platformWords(state.git && state.git.os);


function marks(push, pull) {
  let out = '';
  if (push > 0) out += `<span class="mark push" title="${push} to push">⤴ ${push}</span>`;
  if (pull > 0) out += `<span class="mark pull" title="${pull} to pull">⤵ ${pull}</span>`;
  return out;
}

const spinner = '<span class="spinner" aria-hidden="true"></span>';

// A control whose action runs: disabled, announced busy, with a spinner before its label.
function busyButton(attrs, label, running, blocked = false) {
  if (running) return `<button ${attrs} disabled aria-busy="true">${spinner}${label}</button>`;
  return `<button ${attrs}${blocked ? ' disabled' : ''}>${label}</button>`;
}

const runs = (name) => !!state.running[name];

function syncButton({ id, target, idle }) {
  const cls = id === 'sync-all' ? 'sync-btn toolbar-sync' : 'sync-btn';
  if (state.syncingId) {
    const own = state.syncingId === target ? ' aria-busy="true"' : '';
    return `<button id="${id}" class="${cls}" disabled${own}>${own ? spinner : ''}Syncing…</button>`;
  }
  if (state.syncedId === target) return `<button id="${id}" class="${cls} synced">Synced</button>`;
  return `<button id="${id}" class="${cls}">${idle}</button>`;
}

export function toolbar(withOutcome = false) {
  let sync = '';
  if (state.user) {
    const push = state.indicators.filter((i) => i.push).length;
    const pull = state.indicators.filter((i) => i.pull).length;
    sync = syncButton({ id: 'sync-all', target: 'all', idle: `${marks(push, pull)}Sync` });
  }
  const outcome = withOutcome ? placeLines(['sync-all']) : '';
  return `<header class="toolbar"><div class="brand">Lintel <em>Docs</em></div>${sync}</header>${
    outcome ? `<div class="toolbar-outcome">${outcome}</div>` : ''
  }`;
}

export function startingScreen() {
  return `${toolbar()}<div class="gate"><p class="fine">Starting…</p></div>`;
}

function gateCard(body) {
  return `${toolbar()}<div class="gate"><section class="gate-card">
    <img class="app-icon" src="/icon-128.png" width="48" height="48" alt="">${body}</section></div>`;
}

export function environmentGate() {
  const git = state.git;
  const w = words();
  const missing = !git.installed;
  const gh = git.ghInstalled;
  const choose = 'In the sign-in prompt, choose GitHub.com';
  let lead;
  let steps;
  if (missing) {
    lead = `Lintel Docs syncs notes with Git. ${w.thisMac} does not have Git yet, so a repository cannot be cloned or updated.`;
    steps = [
      w.isMac
        ? "Press Install Git. This opens Apple's command-line tools installer, which includes Git."
        : 'Press Install Git. This opens the Git download page.',
      'When the installer finishes, press Check again.',
    ];
  } else {
    lead = `Git ${git.version || ''} is installed. GitHub is not connected, so a private repository cannot be cloned, pulled, or pushed.`;
    steps = gh
      ? [
          `Press Connect GitHub. ${w.Terminal} opens so you can sign in.`,
          `${choose} and HTTPS, and let it sign Git in on this computer.`,
          'Press Check again.',
        ]
      : [
          `Press Get GitHub CLI and install it for ${w.platform}.`,
          `Press Connect GitHub again. ${w.Terminal} opens so you can sign in.`,
          `${choose} and HTTPS, then press Check again.`,
        ];
  }
  const main = missing
    ? busyButton('id="install-git"', 'Install Git', runs('install_git'))
    : busyButton(
        'id="connect-github"',
        gh ? 'Connect GitHub' : 'Get GitHub CLI',
        runs('connect_github'),
      );
  return gateCard(`
    <h1>${missing ? 'Install Git' : 'Connect GitHub'}</h1>
    <p class="lead">${esc(lead)}</p>
    <ol class="steps">${steps.map((s) => `<li>${esc(s)}</li>`).join('')}</ol>
    ${!missing && gh ? '<pre class="command">gh auth login</pre>' : ''}
    ${git.detail ? `<p class="fine">${esc(git.detail)}</p>` : ''}
    <div class="actions">${main}
      ${busyButton('id="recheck-git" class="ghost"', 'Check again', runs('recheck'))}
      <button id="skip-git" class="ghost">Continue anyway</button></div>
    ${state.message ? `<p class="message" role="status">${esc(state.message)}</p>` : ''}`);
}

function lines() {
  return (
    (state.error ? `<p class="error" role="alert">${esc(state.error)}</p>` : '') +
    (state.message ? `<p class="message" role="status">${esc(state.message)}</p>` : '')
  );
}

// The error and message lines go next to the control that produced them (state.lineAt), once
// per drawing; what no drawn control claims goes below the card.
let linesPlaced = false;

function placeLines(slots) {
  if (linesPlaced || !slots.includes(state.lineAt)) return '';
  linesPlaced = true;
  return lines();
}

function remainingLines() {
  if (linesPlaced) return '';
  linesPlaced = true;
  return lines();
}

function accountName(account) {
  return (account && (account.displayName || account.email || account.uid)) || 'an unknown account';
}

// A sign-in code that arrived without a sign-in started here: the user decides.
function codeOffer() {
  const offer = state.codeOffer;
  if (!offer) return '';
  const who = accountName(offer.account);
  const email = offer.account && offer.account.displayName && offer.account.email;
  const current = state.user
    ? `You are signed in as ${accountName(state.user)}. Switching makes ${who} the author of this ${words().mac}'s commits.`
    : 'Sign in only if you asked for this link yourself.';
  return `<section class="code-offer" role="alertdialog" aria-labelledby="code-offer-title" aria-describedby="code-offer-text">
    <strong id="code-offer-title">A sign-in link arrived for ${esc(who)}${email ? ` (${esc(email)})` : ''}</strong>
    <p id="code-offer-text">No sign-in was started in this panel. ${esc(current)}</p>
    <div class="actions">${busyButton('id="accept-code"', `Sign in as ${esc(who)}`, runs('accept-code'))}
      <button id="dismiss-code" class="ghost"${runs('accept-code') ? ' disabled' : ''}>Ignore</button></div>
    ${placeLines(['code-offer'])}
  </section>`;
}

export function signInGate() {
  linesPlaced = false;
  const busy = state.busy ? ' disabled' : '';
  const signingIn = state.busy ? ` aria-busy="true"` : '';
  const offer = codeOffer();
  return gateCard(`${offer}
    <h1>Sign in</h1>
    <p class="lead">Continue with the Lintel Docs account that owns your notes.</p>
    <button id="signin" class="wide"${busy}${runs('signin') || (state.busy && !runs('redeem')) ? signingIn : ''}>${state.busy ? `${spinner}Signing in…` : 'Continue with Lintel Docs'}</button>
    <p class="fine">Opens your browser, then returns to this window.</p>
    <div class="divider"><span>or</span></div>
    <label class="field"><span>Desktop auth code</span>
      <input id="auth-code" type="text" autocomplete="off" spellcheck="false" placeholder="Code from the website" value="${esc(state.authCode)}"></label>
    <button id="redeem" class="ghost wide"${busy}${runs('redeem') ? ' aria-busy="true"' : ''}>${runs('redeem') ? spinner : ''}Redeem code</button>
    ${remainingLines()}`);
}

function localRows() {
  const q = state.query.toLowerCase();
  const rows = [];
  for (const local of state.localProjects) {
    const key = projectKey(local);
    const entry = catalogueEntry(key);
    const row = {
      id: key,
      name: (entry && entry.name) || local.name || '',
      githubRepo: (entry && entry.githubRepo) || local.github_repo || (entry && entry.backend) || '',
      linked: !!local.folder,
      state: railState(key, local),
    };
    if (`${row.name} ${row.githubRepo}`.toLowerCase().includes(q)) rows.push(row);
  }
  return rows.sort((a, b) => compareNames(a.name, b.name));
}

export const stateLabels = {
  synced: 'Synced',
  syncing: 'Syncing',
  pending: 'Pending',
  conflict: 'Conflict',
  invalid: 'Invalid',
  unlinked: 'Not linked',
};

// The state word shown for a project: "unlinked" without a folder, else the core's state, with
// "synced" standing in while the core has nothing to report.
function projectState(key, local) {
  if (!local || !local.folder) return 'unlinked';
  const s = statusFor(key, local);
  const word = (s && s.state) || 'synced';
  return stateLabels[word] ? word : 'synced';
}

function railState(key, local) {
  return projectState(key, local);
}

function stateChip(word) {
  return `<span class="state-chip state-${word}"><span class="state-icon" aria-hidden="true"></span>${stateLabels[word]}</span>`;
}

// Neither list is true before both the catalogue and the core have answered once.
const loading = () => !(state.localReady && state.projectsReady);

function railList() {
  const w = words();
  if (!state.adding) {
    const rows = localRows();
    if (!rows.length && loading()) {
      return '<div class="empty" role="status"><span>Loading…</span></div>';
    }
    if (!rows.length) {
      return `<div class="empty"><strong>No projects on this ${w.mac}.</strong><span>Use + to choose projects from the website.</span></div>`;
    }
    return rows
      .map((r) => {
        const mark = r.linked
          ? `<span class="link-mark linked" title="Linked" role="img" aria-label="Linked"></span>`
          : `<span class="link-mark" title="Not linked" role="img" aria-label="Not linked"></span>`;
        const sel = r.id === state.selectedId ? ' selected' : '';
        return `<button class="row${sel}" data-key="${esc(r.id)}"${sel ? ' aria-current="true"' : ''}><span class="row-text"><strong>${esc(r.name)}</strong><small>${esc(r.githubRepo || 'project')}</small>${stateChip(r.state)}</span>${mark}</button>`;
      })
      .join('');
  }
  const keys = knownKeys();
  const q = state.query.toLowerCase();
  const rows = state.cloudProjects.filter(
    (c) => !keys.has(c.id) && `${c.name ?? ''} ${c.githubRepo ?? ''}`.toLowerCase().includes(q),
  );
  if (!rows.length) {
    return `<div class="empty"><span>${
      state.projectsReady ? `Every website project is already on this ${w.mac}.` : 'Loading projects…'
    }</span></div>`;
  }
  return rows
    .map(
      (c) =>
        `<button class="row" data-install="${esc(c.id)}"><span class="row-text"><strong>${esc(c.name)}</strong><small>${esc(c.githubRepo || c.backend || 'project')}</small></span><span class="add-word">Add</span></button>`,
    )
    .join('');
}

function rail() {
  const w = words();
  const adding = state.adding;
  const user = state.user;
  const addLabel = adding ? 'Close project list' : 'Add a project';
  return `<aside class="rail">
    <div class="search-row">
      <input id="filter" type="search" autocomplete="off" spellcheck="false" aria-label="Search" placeholder="${adding ? 'Search website projects...' : 'Search projects...'}" value="${esc(state.query)}">
      <button id="add-project" class="icon-btn" aria-pressed="${adding}" aria-label="${addLabel}" title="${adding ? 'Close' : 'Add a project'}">${plusIcon}</button>
    </div>
    <h2 class="rail-title">${adding ? 'Add from website' : `On this ${w.mac}`}</h2>
    <nav class="rail-list">${railList()}</nav>
    <div class="rail-bottom">
      <button id="settings" class="rail-link${state.screen === 'settings' ? ' current' : ''}">${settingsIcon}Settings</button>
      <button id="web" class="rail-link">${outwardIcon}Open Lintel Docs</button>
      <div class="user-block">
        <span class="avatar" aria-hidden="true">${esc(initials(user))}</span>
        <span class="user-name">${esc((user && (user.displayName || user.email)) || 'Signed in')}</span>
        <button id="signout" class="ghost small">Sign out</button>
      </div>
    </div>
  </aside>`;
}

function settingsView() {
  const draft = state.drafts.startup;
  const on = draft !== undefined ? draft : !!(state.prefs && state.prefs.run_on_startup);
  return `<h1>This machine</h1>
    <p class="small">These settings belong to the desktop app on this computer. Sync is chosen per project.</p>
    <label class="check"><input id="startup" type="checkbox"${on ? ' checked' : ''}> Run on startup</label>
    <div class="actions">${busyButton('id="save-prefs" class="ghost"', 'Save preferences', runs('prefs'))}</div>
    ${placeLines(['prefs'])}`;
}

function addView(entry) {
  const w = words();
  return `<h1>Add ${esc(entry.name)}</h1>
    <p class="small">${esc(entry.githubRepo || 'No GitHub repo linked')}</p>
    <p>How should this repo sync on this ${w.mac}? A large repo can stay manual and move only when you press Sync.</p>
    <div class="actions">
      ${busyButton(`data-install-mode="auto" data-project-id="${esc(entry.id)}"`, 'Auto sync', runs('install') && state.installMode === 'auto', runs('install'))}
      ${busyButton(`class="ghost" data-install-mode="manual" data-project-id="${esc(entry.id)}"`, 'Manual sync', runs('install') && state.installMode === 'manual', runs('install'))}
    </div>`;
}

// Only the current tab is in the Tab order; the arrow keys move between tabs (app.js).
function tabs() {
  const n = state.conflicts.length;
  const tab = (value, label) => {
    const on = state.tab === value;
    return `<button role="tab" id="tab-${value}" class="tab${on ? ' current' : ''}" aria-selected="${on}" aria-controls="tab-panel" tabindex="${on ? 0 : -1}" data-tab="${value}">${label}</button>`;
  };
  return `<div class="tabs" role="tablist" aria-label="Project">${tab('overview', 'Overview')}${tab('history', 'History')}${tab('conflicts', n > 0 ? `Conflicts (${n})` : 'Conflicts')}</div>`;
}

const badgeClass = (s) => `badge badge-${String(s).replace(/[^a-z]/g, '')}`;

function lastSyncedText(local) {
  const at = local && (state.lastSynced[local.id] || state.lastSynced[projectKey(local)]);
  if (!at) return 'Not since Lintel Docs started';
  return new Date(at).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

function waitingText(ind) {
  if (!ind) return '—';
  if (ind.push && ind.pull) return 'Changes to push, commits to pull';
  if (ind.push) return 'Changes wait to be pushed';
  if (ind.pull) return 'Commits wait to be pulled';
  return 'Nothing to push or pull';
}

function progressBar() {
  const p = state.progress;
  if (!runs('link') || !p) return '';
  const pct = Number.isFinite(p.percent) ? Math.max(0, Math.min(100, Math.round(p.percent))) : null;
  const counts = Number.isFinite(p.done) && Number.isFinite(p.total) ? ` (${p.done}/${p.total})` : '';
  const label = p.phase ? `${p.phase}${pct !== null ? ` ${pct}%` : ''}${counts}` : 'Starting git…';
  const value = pct !== null ? ` aria-valuenow="${pct}"` : '';
  return `<div class="progress"><div class="progress-track" role="progressbar" aria-label="Clone progress" aria-valuemin="0" aria-valuemax="100"${value} aria-valuetext="${esc(label)}"><div class="progress-fill${pct === null ? ' unknown' : ''}" style="width:${pct ?? 100}%"></div></div><small>${esc(label)}</small></div>`;
}

function confirmBox(local, p) {
  const c = state.confirm;
  if (!c) return '';
  const w = words();
  const folder = (local && local.folder) || '';
  let title;
  let text;
  let yes;
  if (c.kind === 'unlink') {
    title = 'Unlink this folder?';
    text = `Lintel Docs stops watching and syncing ${folder}. The folder and every file in it stay on this ${w.mac}, and nothing changes on GitHub. You can link a folder again later.`;
    yes = 'Unlink';
  } else if (c.kind === 'remove') {
    title = `Remove ${p.name} from this ${w.mac}?`;
    text = folder
      ? `Lintel Docs forgets this project here and stops syncing it. ${folder} and its files stay where they are; the project stays on the website and on GitHub.`
      : 'Lintel Docs forgets this project here. No folder is linked, so no files are touched; the project stays on the website.';
    yes = 'Remove';
  } else {
    const path = state.conflictPath || (state.conflicts[0] && state.conflicts[0].path) || '';
    const mine = c.side === 'mine';
    title = mine ? 'Keep my version?' : 'Keep their version?';
    text = mine
      ? `The incoming text of ${path} will be replaced by yours.`
      : `Your text of ${path} will be replaced by their version.`;
    yes = mine ? 'Keep mine' : 'Keep theirs';
  }
  return `<div class="confirm" role="alertdialog" aria-labelledby="confirm-title" aria-describedby="confirm-text">
    <strong id="confirm-title">${esc(title)}</strong><p id="confirm-text">${esc(text)}</p>
    <div class="actions"><button id="confirm-yes" class="danger">${esc(yes)}</button><button id="confirm-no" class="ghost">Cancel</button></div></div>`;
}

function overview(p, local, linked, status) {
  const w = words();
  const state_ = !linked ? 'unlinked' : (status && status.state) || 'synced';
  const asking = !!state.confirm;
  const detail = status && status.detail;
  const repo = p.githubRepo
    ? `<a id="open-github" class="repo-link" href="${esc(repoWebUrl(p.githubRepo))}">${githubIcon}${esc(p.githubRepo)}</a>`
    : '<p class="small">No GitHub repo linked</p>';
  const facts = [
    ['Backend', p.backend || '—'],
    ['Scope', p.scope || 'personal'],
    ['Local folder', (local && local.folder) || 'Not linked'],
    ['Last trigger', `${p.lastTriggerFire || '—'} ${p.lastTriggerAt || ''}`],
  ];
  const ind = linked ? indicatorFor(p.id) : null;
  if (linked) {
    facts.push(['Last synced', lastSyncedText(local)], ['Waiting', waitingText(ind)]);
  }
  let actions = '';
  const changing = runs('unlink') || runs('remove') || runs('link') || runs('pick');
  if (linked) {
    const idle = `${marks(ind && ind.push ? 1 : 0, ind && ind.pull ? 1 : 0)}Sync now`;
    actions += syncButton({ id: 'sync', target: p.id, idle });
    actions += '<button id="open-folder" class="ghost">Open folder</button>';
    actions += busyButton(
      'id="unlink" class="ghost"',
      'Unlink folder',
      runs('unlink'),
      changing || asking || !!state.syncingId,
    );
  } else {
    actions += busyButton('id="link"', 'Link local folder', runs('link') || runs('pick'), changing || asking);
  }
  actions += busyButton(
    'id="remove-desktop" class="ghost"',
    `Remove from this ${w.mac}`,
    runs('remove'),
    changing || asking || !!state.syncingId,
  );
  actions += `<button id="open-lintel" class="ghost">${outwardIcon}Open in Lintel Docs</button>`;
  return `<div class="detail-head"><div><h1>${esc(p.name)}</h1>${repo}</div>
      <span class="${badgeClass(state_)}">${esc(state_)}</span></div>
    <p class="small">${esc(detail || (linked ? 'Local folder linked' : 'Choose the GitHub checkout, or an empty folder and Lintel will clone the repo.'))}</p>
    ${status && status.state === 'conflict' ? '<p class="error">Git could not pull. Open Conflicts and choose which version of each file to keep.</p>' : ''}
    <dl class="facts">${facts.map(([k, v]) => `<dt>${k}</dt><dd>${esc(v)}</dd>`).join('')}</dl>
    <div class="actions">${actions}</div>
    ${progressBar()}
    ${confirmBox(local, p)}
    ${placeLines(['sync', 'link', 'unlink', 'remove'])}
    ${local ? syncSettings(local) : ''}`;
}

function syncSettings(local) {
  const key = state.selectedId;
  const modeDraft = state.drafts[`sync-mode:${key}`];
  const intervalDraft = state.drafts[`sync-interval:${key}`];
  const manual = (modeDraft ?? local.sync_mode) === 'manual';
  const seconds = intervalDraft ?? Math.round((local.debounce_ms ?? 300000) / 1000);
  return `<section class="sync-settings"><h2>Sync settings</h2>
    <div class="field"><label for="sync-mode">Sync</label>
      <select id="sync-mode"><option value="auto"${manual ? '' : ' selected'}>Auto sync</option><option value="manual"${manual ? ' selected' : ''}>Manual sync</option></select></div>
    <p id="sync-mode-hint" class="small">${manual ? 'Nothing commits until you press Sync.' : 'Commits and pushes after the wait below.'}</p>
    <div id="sync-interval-field" class="field"${manual ? ' hidden' : ''}><label for="sync-interval">Time between syncs (seconds)</label>
      <input id="sync-interval" type="number" min="30" max="600" value="${esc(seconds)}">
      <small>How long to wait after a file change before that change is committed and pushed. 30–600.</small></div>
  </section>`;
}

export const syncModeHints = {
  manual: 'Nothing commits until you press Sync.',
  auto: 'Commits and pushes after the wait below.',
};

function historyTab() {
  if (!state.history.length) return '<p class="empty-line">No commits in this folder yet.</p>';
  return `<ol class="commits">${state.history
    .map(
      (c) => `<li class="commit"><div class="commit-main"><strong>${esc(c.summary)}</strong>
        <small>${esc(c.author)}</small><span class="files">${esc(commitFiles(c.files))}</span></div>
        <div class="commit-side"><code>${esc(String(c.sha ?? '').slice(0, 7))}</code><br><time>${esc(commitTime(c.timestamp))}</time></div></li>`,
    )
    .join('')}</ol>`;
}

function versionCard(title, side, fallback, which) {
  const s = side || {};
  const resolving = runs('resolve');
  const keep = busyButton(
    `data-resolve="${which}" aria-describedby="version-${which}"`,
    'Keep this version',
    resolving && state.resolvingSide === which,
    resolving || !!state.confirm,
  );
  return `<article class="version"><header><strong id="version-${which}">${title}</strong><span class="small">from ${esc(s.label || fallback)}</span></header>
    <p class="small">${esc(`${s.commit || ''} ${s.message || ''}`)}</p>
    <pre class="side-text" tabindex="0" data-scroll="side-${which}">${esc(conflictText(s.text))}</pre>
    ${keep}</article>`;
}

function conflictsTab(local) {
  if (!local) return '<p class="empty-line">Link a local folder to resolve merge conflicts on this machine.</p>';
  if (!state.conflicts.length) return '<p class="empty-line">No merge conflicts in this folder.</p>';
  const shown = state.conflicts.find((c) => c.path === state.conflictPath) || state.conflicts[0];
  return `<p>Both sides changed these files, so the pull stopped. Pick a file, then keep your version or theirs.</p>
    <div class="conflict-files">${state.conflicts
      .map(
        (c) =>
          `<button class="chip${c === shown ? ' current' : ''}" data-conflict="${esc(c.path)}">${esc(c.path)}</button>`,
      )
      .join('')}</div>
    <div class="versions">${versionCard('My version', shown.mine, 'HEAD', 'mine')}${versionCard('Their version', shown.theirs, 'incoming', 'theirs')}</div>
    ${confirmBox(local, null)}
    ${placeLines(['resolve'])}`;
}

function projectDetail() {
  const p = selectedProject();
  if (!p) return '<p>Project not found.</p>';
  const local = localFor(p.id);
  const linked = !!(local && local.folder);
  const status = linked ? statusFor(p.id, local) : null;
  let body;
  if (state.tab === 'history') body = historyTab();
  else if (state.tab === 'conflicts') body = conflictsTab(local);
  else body = overview(p, local, linked, status);
  return `${tabs()}<div class="tab-body" role="tabpanel" id="tab-panel" aria-labelledby="tab-${state.tab}">${body}</div>`;
}

function detailCard() {
  if (state.screen === 'settings') return settingsView();
  const entry = state.pendingInstallId && catalogueEntry(state.pendingInstallId);
  if (entry) return addView(entry);
  // Before the catalogue and the core have both answered, neither "nothing installed" nor "select a
  // project" would be true yet.
  if (loading() && !state.selectedId) return '<p role="status">Loading…</p>';
  if (!state.localProjects.length) {
    return '<p><strong>Nothing installed yet.</strong></p><p class="small">Add a project from the website with the + button, then link its GitHub checkout.</p>';
  }
  if (state.selectedId) return projectDetail();
  return '<p>Select a project.</p>';
}

export function mainScreen() {
  linesPlaced = false;
  const top = toolbar(true);
  const offer = codeOffer();
  const card = detailCard();
  return `${top}${offer ? `<div class="offer-strip">${offer}</div>` : ''}<div class="layout">${rail()}<main class="main">
    <section class="card">${card}</section>${remainingLines()}</main></div>`;
}
