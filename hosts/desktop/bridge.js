// window.lintelBridge: the page's calls into the desktop shell, over QWebChannel. Injected at
// document creation right after qwebchannel.js, in our own page only. Calls made before the
// channel is up wait in a queue; every answer comes back through the shell's "answered" signal
// under the id the call was sent with.
(function () {
  'use strict';
  if (window.lintelBridge || location.protocol !== '@SCHEME@:') return;

  // The links the app was opened with are known before the page exists, so they come with
  // this script and asking for them waits for nothing.
  const openedWith = @DEEP_LINKS@;
  let shell = null;
  const queued = [];
  const pending = new Map();
  const listeners = new Map();
  const deepLinkHandlers = new Set();
  let nextId = 1;
  let firstScreenDrawn = false;
  let documentIn = false;

  // Every start of the page begins by reading these. They are asked as soon as the channel is
  // up, while the page's own script is still loading, and the page's first ask for each takes
  // that answer. An event, or a call of anything else first, may mean the core changed since:
  // from then on every ask goes to the shell.
  const startReads = ['list_projects', 'project_statuses', 'get_preferences', 'sync_indicators'];
  let early = null;

  function askEarly() {
    early = new Map();
    for (const command of startReads) {
      const answer = call('invoke', command, '{}');
      // Unclaimed answers are dropped quietly; a claimed one still fails for its caller.
      answer.catch(() => {});
      early.set(command, answer);
    }
  }

  function invoke(command, args) {
    const text = JSON.stringify(args ?? {});
    if (early) {
      const answer = text === '{}' ? early.get(command) : undefined;
      if (answer) {
        early.delete(command);
        return answer;
      }
      early = null;
    }
    return call('invoke', command, text);
  }

  function whenReady(fn) {
    if (shell) fn(shell);
    else queued.push(fn);
  }

  // Sends one call and resolves with the JSON answer; rejects with the shell's error text.
  function call(method, ...args) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      whenReady((s) => s[method](id, ...args));
    });
  }

  function connect() {
    if (!(window.qt && window.qt.webChannelTransport)) {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(window.qt.webChannelTransport, (channel) => {
      const s = channel.objects.shell;
      s.answered.connect((id, ok, value) => {
        const waiting = pending.get(id);
        if (!waiting) return;
        pending.delete(id);
        if (!ok) {
          waiting.reject(value);
          return;
        }
        let parsed;
        try {
          parsed = JSON.parse(value);
        } catch (e) {
          waiting.reject(String(e));
          return;
        }
        waiting.resolve(parsed);
      });
      s.event.connect((name, payload) => {
        early = null;
        const handlers = listeners.get(name);
        if (!handlers) return;
        const value = JSON.parse(payload);
        for (const h of [...handlers]) {
          try {
            h(value);
          } catch (e) {
            setTimeout(() => {
              throw e;
            });
          }
        }
      });
      s.deepLink.connect((batch) => {
        const urls = JSON.parse(batch);
        for (const h of [...deepLinkHandlers]) h(urls);
      });
      shell = s;
      if (documentIn) s.documentReady();
      if (firstScreenDrawn) s.firstScreen();
      // Signals are connected above, so an event the core sends after these reads reaches us.
      const asked = queued.length > 0;
      for (const fn of queued.splice(0)) fn(s);
      if (!asked) askEarly();
    });
  }

  function subscribe(set, handler) {
    set.add(handler);
    return Promise.resolve(() => {
      set.delete(handler);
    });
  }

  const api = {
    invoke: (command, args) => invoke(String(command), args),
    listen: (event, handler) => {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, new Set());
      return subscribe(listeners.get(name), handler);
    },
    openDirectory: () => call('openDirectory'),
    openUrl: (url) => call('openUrl', String(url)).then(() => undefined),
    deepLinks: () => Promise.resolve(openedWith && [...openedWith]),
    onDeepLink: (handler) => subscribe(deepLinkHandlers, handler),
  };
  Object.freeze(api);
  Object.defineProperty(window, 'lintelBridge', { value: api, enumerable: true });
  connect();

  // The shell shows the panel once the page's document and scripts are in: showing the window
  // takes the thread that serves the page's loading.
  document.addEventListener('DOMContentLoaded', () => {
    if (shell) shell.documentReady();
    else documentIn = true;
  });

  // The page marks its first main screen drawn whole. The shell holds the start-up's background
  // git work until then, so that work leaves the machine to that screen; it hears of it once
  // the frame showing the screen is out (or once the channel is up, if that comes later).
  const firstScreen = new PerformanceObserver((list) => {
    if (list.getEntriesByName('lintel-main-screen').length === 0) return;
    firstScreen.disconnect();
    requestAnimationFrame(() =>
      setTimeout(() => {
        if (shell) shell.firstScreen();
        else firstScreenDrawn = true;
      }),
    );
  });
  firstScreen.observe({ type: 'mark' });

  // The sign-in kept from the last run is read from the page's storage as soon as its script
  // runs, and the engine opens that storage only when the page first names it: naming it now
  // lets the engine open it while the page's script is still loading.
  try {
    void window.localStorage;
  } catch {
    // No storage here; the page does without it.
  }
})();
