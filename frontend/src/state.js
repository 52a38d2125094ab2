// The panel's one state record and the lookups every view shares. Nothing here is stored: the
// page lives as long as the panel window, and the core and the cloud hold everything durable.

export const state = {
  user: null,
  authReady: false,
  projectsReady: false,
  cloudProjects: [],
  localProjects: [],
  statuses: [],
  history: [],
  conflicts: [],
  conflictPath: '',
  prefs: null,
  selectedId: null,
  screen: 'project',
  tab: 'overview',
  query: '',
  adding: false,
  pendingInstallId: null,
  authCode: '',
  error: '',
  busy: false,
  indicators: [],
  syncingId: null,
  syncedId: null,
  message: '',
  git: null,
  gitDismissed: false,
  // Beyond the record above: what the page needs to say what is going on and to keep what the
  // user typed across redraws.
  localReady: false, // list_projects has answered at least once
  refreshed: false, // a refresh has read the projects, their states and indicators at least once
  running: {}, // action -> true while it runs: link, unlink, remove, resolve, recheck, ...
  lineAt: '', // the control whose outcome the error and message lines report
  drafts: {}, // field values changed by the user and not yet saved, by field id
  confirm: null, // { kind: 'remove' | 'unlink' | 'keep', side } waiting for the user's answer
  progress: null, // the running clone's last progress report
  signInUntil: 0, // a browser sign-in started here accepts returning codes until then (ms)
  codeOffer: null, // { token, account } from a code nobody here asked for
  lastSynced: {}, // project id -> when this panel saw it synced (ms)
  seenStatus: {}, // project id -> "state detail" at the last refresh
  resolvingSide: null, // the side being kept while resolve_conflict runs
  installMode: null, // the sync mode being added while install_project runs
  focusNext: null, // selector of the control the next redraw focuses
};

// Catalogue projects are known by their cloud id, projects added by hand by their own id.
export function projectKey(local) {
  return local.cloud_project_id || local.id;
}

export function matchesKey(local, key) {
  return local.id === key || (!!local.cloud_project_id && local.cloud_project_id === key);
}

export function knownKeys() {
  const keys = new Set();
  for (const p of state.localProjects) {
    keys.add(p.id);
    if (p.cloud_project_id) keys.add(p.cloud_project_id);
  }
  return keys;
}

export function firstLocalKey() {
  return state.localProjects.length ? projectKey(state.localProjects[0]) : null;
}

export function catalogueEntry(id) {
  return state.cloudProjects.find((c) => c.id === id) || null;
}

// The selected project in the catalogue's shape, whether it came from the cloud or not.
export function selectedProject() {
  const key = state.selectedId;
  if (!key) return null;
  const entry = catalogueEntry(key);
  if (entry) return entry;
  const local = state.localProjects.find((p) => projectKey(p) === key || p.id === key);
  if (!local) return null;
  return {
    id: projectKey(local),
    name: local.name,
    githubRepo: local.github_repo,
    scope: local.team ? 'team' : 'personal',
  };
}

export function localFor(id) {
  return state.localProjects.find((p) => matchesKey(p, id)) || null;
}

export function statusFor(id, local) {
  return (
    state.statuses.find((s) => s.id === id) ||
    (local && state.statuses.find((s) => s.id === local.id)) ||
    null
  );
}

export function indicatorFor(id) {
  return state.indicators.find((i) => i.id === id || (i.cloudProjectId && i.cloudProjectId === id));
}
