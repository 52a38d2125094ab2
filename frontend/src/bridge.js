// The page's only door to the desktop shell. The shell defines window.lintelBridge when the
// document is created, but nothing guarantees it exists before this module runs (another host,
// a slow channel), so every call waits for it instead of failing.

let ready = null;

function bridge() {
  if (!ready) {
    ready = new Promise((resolve) => {
      const look = () => {
        if (window.lintelBridge) resolve(window.lintelBridge);
        else setTimeout(look, 15);
      };
      look();
    });
  }
  return ready;
}

// Resolves with the command's JSON result; rejects with the core's error text.
export async function invoke(command, args = {}) {
  return (await bridge()).invoke(command, args);
}

// Resolves with an unlisten function.
export async function listen(event, handler) {
  return (await bridge()).listen(event, handler);
}

// Resolves with the chosen directory's path, or null when the user cancelled.
export async function openDirectory() {
  return (await bridge()).openDirectory();
}

export async function openUrl(url) {
  return (await bridge()).openUrl(url);
}

// The URLs the app was opened with (or null).
export async function deepLinks() {
  return (await bridge()).deepLinks();
}

// handler receives each later batch of URLs; resolves with an unlisten function.
export async function onDeepLink(handler) {
  return (await bridge()).onDeepLink(handler);
}
