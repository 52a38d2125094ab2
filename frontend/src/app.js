// The panel: one render() that redraws #app from the state record and wires the controls of the
// screen it drew, and the start-up sequence.
import * as actions from './actions.js';
import * as bridge from './bridge.js';
import { state } from './state.js';
import { errorText, prepareNameOrder } from './text.js';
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

// Controls without an id are found again by the attribute that names what they stand for.
const focusKeys = ['data-key', 'data-tab', 'data-conflict', 'data-resolve', 'data-install', 'data-install-mode'];

function selectorFor(el) {
  if (el.id) return `#${CSS.escape(el.id)}`;
  for (const name of focusKeys) {
    if (el.hasAttribute(name)) return `[${name}="${CSS.escape(el.getAttribute(name))}"]`;
  }
  return null;
}

// A redraw replaces every control; keep the focus, the caret and the scroll positions where the
// user left them.
function captureFocus() {
  const scrolls = {};
  for (const el of root.querySelectorAll('[data-scroll], .rail-list, .main, .card')) {
    const name = el.dataset.scroll || el.className.split(' ')[0];
    if (el.scrollTop) scrolls[name] = el.scrollTop;
  }
  const el = document.activeElement;
  const selector = el && root.contains(el) ? selectorFor(el) : null;
  if (!selector) return { scrolls };
  const saved = { selector, scrolls };
  try {
    saved.start = el.selectionStart;
    saved.end = el.selectionEnd;
  } catch {
    // Inputs such as number fields have no selection.
  }
  return saved;
}

// An action may name where the focus goes next (a question it opened, the control that took
// the place of the one pressed). True when it did.
function focusNext() {
  const next = state.focusNext && root.querySelector(state.focusNext);
  state.focusNext = null;
  if (next && !next.disabled) {
    next.focus();
    return true;
  }
  return false;
}

function restoreFocus(saved) {
  for (const el of root.querySelectorAll('[data-scroll], .rail-list, .main, .card')) {
    const name = el.dataset.scroll || el.className.split(' ')[0];
    if (saved.scrolls[name]) el.scrollTop = saved.scrolls[name];
  }
  if (focusNext() || !saved.selector) return;
  const el = root.querySelector(saved.selector);
  if (!el || el.disabled) return;
  el.focus({ preventScroll: true });
  if (saved.start != null && typeof el.setSelectionRange === 'function') {
    try {
      el.setSelectionRange(saved.start, saved.end);
    } catch {
      // Not a text field.
    }
  }
}

// What render() last put into #app, and for which selection its handlers were wired. Drawing
// the same markup again would change nothing the user sees, but the web engine would lay out and
// paint the whole panel once more, and every background fetch ends in a refresh and a redraw.
// What the user types or chooses in a field, and what a field's own handler then changes on the
// page, is not in that markup, so after any input or change in #app the next redraw is a real one.
let drawn = null;

function screenMarkup() {
  if (!state.authReady) {
    return { html: startingScreen(), wire: wireToolbar };
  }
  if (needsEnvironmentGate()) {
    return {
      html: environmentGate(),
      wire: () => {
        wireToolbar();
        wireEnvironmentGate();
      },
    };
  }
  if (!state.user) {
    return { html: signInGate(), wire: wireSignInGate };
  }
  return {
    html: mainScreen(),
    wire: () => {
      wireToolbar();
      wireMain();
    },
    main: true,
  };
}

// The first drawing waits, for at most firstDrawWaitMs, until it can be a whole screen: the
// answers it needs (the session, the core's reads, the catalogue) come within a few milliseconds
// of each other, and laying out "Starting…" or the projects without their states in between would
// only hold up the handling of the answers still to come, for a screen replaced at once.
export const firstDrawWaitMs = 150;
let firstDrawTimer = null;

// A gate, or the main screen with the projects' states and the catalogue in (or an error to show).
function wholeScreen() {
  if (!state.authReady) return false;
  if (needsEnvironmentGate() || !state.user) return true;
  return (state.refreshed && state.projectsReady) || !!state.error;
}

export function render() {
  // Built even while the first drawing waits: the first build of a view takes several
  // milliseconds more than later ones, better spent while the answers are still coming.
  const screen = screenMarkup();
  if (firstDrawTimer !== null) {
    if (!wholeScreen()) return;
    clearTimeout(firstDrawTimer);
    firstDrawTimer = null;
  }
  const html = `<div class="window">${screen.html}</div>`;
  if (drawn && drawn.html === html && drawn.key === state.selectedId && drawn.node === root.firstChild) {
    focusNext();
  } else {
    const focus = captureFocus();
    root.innerHTML = html;
    drawn = { html, key: state.selectedId, node: root.firstChild };
    screen.wire();
    restoreFocus(focus);
  }
  if (screen.main) markMainScreen();
}

// Start-up is measured to the first main screen drawn whole: the projects listed with their
// states and the catalogue in.
let mainScreenMarked = false;

function markMainScreen() {
  if (mainScreenMarked || !state.refreshed || !state.projectsReady) return;
  mainScreenMarked = true;
  performance.mark('lintel-main-screen');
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

function wireCodeOffer() {
  click('#accept-code', () => actions.acceptCodeOffer());
  click('#dismiss-code', () => actions.dismissCodeOffer());
}

function wireSignInGate() {
  wireCodeOffer();
  click('#signin', () => actions.browserSignIn());
  on('#auth-code', 'input', (e) => {
    state.authCode = e.currentTarget.value;
  });
  click('#redeem', () => actions.redeemPasted(root.querySelector('#auth-code')?.value));
}

// Arrow keys, Home and End move along the tab row and open the tab they land on.
function tabKeys(e) {
  const order = ['overview', 'history', 'conflicts'];
  const at = order.indexOf(e.currentTarget.dataset.tab);
  let next = null;
  if (e.key === 'ArrowRight') next = order[(at + 1) % order.length];
  else if (e.key === 'ArrowLeft') next = order[(at + order.length - 1) % order.length];
  else if (e.key === 'Home') next = order[0];
  else if (e.key === 'End') next = order[order.length - 1];
  if (!next) return;
  e.preventDefault();
  state.focusNext = `[data-tab="${next}"]`;
  actions.setTab(next);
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

  wireCodeOffer();
  click('[data-tab]', (el) => actions.setTab(el.dataset.tab));
  on('[data-tab]', 'keydown', tabKeys);
  click('#sync', () => actions.runSync(state.selectedId));
  click('#open-folder', () => actions.openFolder());
  click('#unlink', () => actions.askFirst('unlink', '#unlink'));
  click('#link', () => actions.linkFolder());
  click('#remove-desktop', () => actions.askFirst('remove', '#remove-desktop'));
  click('#confirm-yes', () => actions.confirmYes());
  click('#confirm-no', () => actions.cancelConfirm());
  on('.confirm', 'keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      actions.cancelConfirm();
    }
  });
  click('#open-lintel', () => actions.openInWebApp());
  click('#open-github', (el, e) => {
    // The panel never navigates; the system browser opens the repository.
    e.preventDefault();
    actions.openRepo(el.getAttribute('href'));
  });
  click('[data-conflict]', (el) => actions.showConflict(el.dataset.conflict));
  click('[data-resolve]', (el) =>
    actions.askFirst('keep', `[data-resolve="${el.dataset.resolve}"]`, el.dataset.resolve),
  );

  // What the user changes in a field is kept as a draft until it is saved, so a redraw from an
  // event in between shows their value, not the stored one.
  const key = state.selectedId;
  const mode = root.querySelector('#sync-mode');
  if (mode) {
    mode.addEventListener('mousedown', () => actions.holdForDropDown());
    mode.addEventListener('blur', () => actions.releaseSoon());
    mode.addEventListener('change', () => {
      state.drafts[`sync-mode:${key}`] = mode.value;
      const manual = mode.value === 'manual';
      const field = root.querySelector('#sync-interval-field');
      if (field) field.hidden = manual;
      const hint = root.querySelector('#sync-mode-hint');
      if (hint) hint.textContent = manual ? syncModeHints.manual : syncModeHints.auto;
      actions.releaseSoon();
      actions.saveProjectSync(mode.value, root.querySelector('#sync-interval'));
    });
  }
  on('#sync-interval', 'input', (e) => {
    state.drafts[`sync-interval:${key}`] = e.currentTarget.value;
  });
  on('#sync-interval', 'change', () =>
    actions.saveProjectSync(
      root.querySelector('#sync-mode')?.value,
      root.querySelector('#sync-interval'),
    ),
  );

  click('[data-install-mode]', (el) =>
    actions.installProject(el.dataset.projectId, el.dataset.installMode),
  );
  on('#startup', 'change', (e) => {
    state.drafts.startup = e.currentTarget.checked;
  });
  click('#save-prefs', () => actions.savePreferences(root.querySelector('#startup')));
}

export async function start(element, createCloud) {
  root = element;
  const forget = () => {
    drawn = null;
  };
  root.addEventListener('input', forget, true);
  root.addEventListener('change', forget, true);
  firstDrawTimer = setTimeout(() => {
    firstDrawTimer = null;
    render();
  }, firstDrawWaitMs);
  const cloud = createCloud();
  actions.connect(render, cloud);
  cloud.watchAuthState(actions.onAuthReport);
  setTimeout(prepareNameOrder, 0);

  const listeners = [
    ['status', () => actions.refreshForEvent()],
    ['history', () => actions.refreshForEvent()],
    [
      'open-settings',
      () => {
        state.pendingInstallId = null;
        state.screen = 'settings';
        render();
      },
    ],
    ['triggers_fired', (report) => actions.triggersFired(report)],
    ['desktop-auth-code', (code) => actions.codeArrived(String(code ?? ''))],
    ['clone_progress', (report) => actions.cloneProgress(report)],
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

  // The environment check waits on the network; what the refresh read is shown without it.
  const read = actions.refresh();
  const git = bridge.invoke('git_setup').then((value) => {
    state.git = value;
  });
  read.then(
    () => state.authReady && render(),
    () => {},
  );
  Promise.all([read, git]).then(
    () => state.authReady && render(),
    (failure) => {
      state.error = errorText(failure);
      if (state.authReady) render();
    },
  );
}
