// The panel: one render() that redraws #app from the state record and wires the controls of the
// screen it drew, and the start-up sequence.
import * as actions from './actions.js';
import * as bridge from './bridge.js';
import { state } from './state.js';
import { errorText } from './text.js';
import { environmentGate, mainScreen, signInGate, startingScreen, syncModeHints } from './views.js';

let root = null;

function needsEnvironmentGate() {
  const git = state.git;
  return !!git && !(git.installed && git.github) && !state.gitDismissed;
}

function on(selector, event, handler) {
  for (const el of root.querySelectorAll(selector)) el.addEventListener(event, handler);
}

function click(selector, handler) {
  on(selector, 'click', (e) => handler(e.currentTarget, e));
}

// A redraw replaces the field the user is typing in; keep their focus and caret.
function captureFocus() {
  const el = document.activeElement;
  if (!el || !el.id || !root.contains(el)) return null;
  const saved = { id: el.id };
  try {
    saved.start = el.selectionStart;
    saved.end = el.selectionEnd;
  } catch {
    // Inputs such as number fields have no selection.
  }
  return saved;
}

function restoreFocus(saved) {
  if (!saved) return;
  const el = document.getElementById(saved.id);
  if (!el) return;
  el.focus();
  if (saved.start != null && typeof el.setSelectionRange === 'function') {
    try {
      el.setSelectionRange(saved.start, saved.end);
    } catch {
      // Not a text field.
    }
  }
}

export function render() {
  const focus = captureFocus();
  if (!state.authReady) {
    root.innerHTML = `<div class="window">${startingScreen()}</div>`;
    wireToolbar();
  } else if (needsEnvironmentGate()) {
    root.innerHTML = `<div class="window">${environmentGate()}</div>`;
    wireToolbar();
    wireEnvironmentGate();
  } else if (!state.user) {
    root.innerHTML = `<div class="window">${signInGate()}</div>`;
    wireSignInGate();
  } else {
    root.innerHTML = `<div class="window">${mainScreen()}</div>`;
    wireToolbar();
    wireMain();
  }
  restoreFocus(focus);
}

function wireToolbar() {
  click('#sync-all', () => actions.runSync('all'));
}

function wireEnvironmentGate() {
  click('#install-git', () => actions.gateCommand('install_git'));
  click('#connect-github', () => actions.gateCommand('connect_github'));
  click('#recheck-git', () => actions.checkGitAgain());
  click('#skip-git', () => actions.skipGit());
}

function wireSignInGate() {
  click('#signin', () => actions.browserSignIn());
  on('#auth-code', 'input', (e) => {
    state.authCode = e.currentTarget.value;
  });
  click('#redeem', () => actions.redeemPasted(root.querySelector('#auth-code')?.value));
}

function wireMain() {
  on('#filter', 'input', (e) => {
    state.query = e.currentTarget.value;
    render();
  });
  click('#add-project', () => actions.toggleAdding());
  click('[data-key]', (el) => actions.selectProject(el.dataset.key));
  click('[data-install]', (el) => actions.openAddView(el.dataset.install));
  click('#settings', () => actions.openSettings());
  click('#web', () => actions.openWebsite());
  click('#signout', () => actions.signOut());

  click('[data-tab]', (el) => actions.setTab(el.dataset.tab));
  click('#sync', () => actions.runSync(state.selectedId));
  click('#open-folder', () => actions.openFolder());
  click('#unlink', () => actions.unlinkFolder());
  click('#link', () => actions.linkFolder());
  click('#remove-desktop', () => actions.removeFromDesktop());
  click('#open-lintel', () => actions.openInWebApp());
  click('#open-github', (el, e) => {
    // The panel never navigates; the system browser opens the repository.
    e.preventDefault();
    actions.openRepo(el.getAttribute('href'));
  });
  click('[data-conflict]', (el) => actions.showConflict(el.dataset.conflict));
  click('[data-resolve]', (el) => actions.keepVersion(el.dataset.resolve));

  const mode = root.querySelector('#sync-mode');
  if (mode) {
    mode.addEventListener('mousedown', () => actions.holdForDropDown());
    mode.addEventListener('blur', () => actions.releaseSoon());
    mode.addEventListener('change', () => {
      const manual = mode.value === 'manual';
      const field = root.querySelector('#sync-interval-field');
      if (field) field.hidden = manual;
      const hint = root.querySelector('#sync-mode-hint');
      if (hint) hint.textContent = manual ? syncModeHints.manual : syncModeHints.auto;
      actions.releaseSoon();
      actions.saveProjectSync(mode.value, root.querySelector('#sync-interval'));
    });
  }
  on('#sync-interval', 'change', () =>
    actions.saveProjectSync(
      root.querySelector('#sync-mode')?.value,
      root.querySelector('#sync-interval'),
    ),
  );

  click('[data-install-mode]', (el) =>
    actions.installProject(el.dataset.projectId, el.dataset.installMode),
  );
  click('#save-prefs', () => actions.savePreferences(root.querySelector('#startup')));
}

export async function start(element, createCloud) {
  root = element;
  render();
  const cloud = createCloud();
  actions.connect(render, cloud);
  cloud.watchAuthState(actions.onAuthReport);

  const listeners = [
    ['status', () => actions.refreshAndRender()],
    ['history', () => actions.refreshAndRender()],
    [
      'open-settings',
      () => {
        state.pendingInstallId = null;
        state.screen = 'settings';
        render();
      },
    ],
    ['triggers_fired', (report) => actions.triggersFired(report)],
    ['desktop-auth-code', (code) => actions.redeemCode(String(code ?? ''))],
  ];
  for (const [event, handler] of listeners) {
    try {
      await bridge.listen(event, handler);
    } catch {
      // Without the event the panel still works; it just refreshes less often.
    }
  }

  try {
    const urls = await bridge.deepLinks();
    if (urls && urls.length) await actions.handleDeepLinks(urls);
    await bridge.onDeepLink((batch) => actions.handleDeepLinks(batch));
  } catch {
    // Deep links are one of three ways in; the others still work.
  }

  const git = bridge.invoke('git_setup').then((value) => {
    state.git = value;
  });
  Promise.all([actions.refresh(), git]).then(
    () => state.authReady && render(),
    (failure) => {
      state.error = errorText(failure);
      if (state.authReady) render();
    },
  );
}
