// /desktop-auth/?callback=URL: the desktop app's sign-in. Once the user is signed in, a one-time
// code is made and the browser is sent to the app's loopback callback with it. Without a
// callback the code is shown for pasting, with the linteldocs: link. Any other callback is
// refused before anything is asked.
import { accountForm, restoredUser, signOutUser } from './account.js';
import { callbackRule, deepLink, loopbackCallback, withCode } from './callback.js';
import { call, esc, messageOf } from './firebase.js';

const main = document.getElementById('main');
const given = new URLSearchParams(location.search).get('callback');
const callback = given === null ? null : loopbackCallback(given);

function refuse() {
  main.innerHTML = `
    <h1>This sign-in link cannot be used</h1>
    <p class="error" role="alert">This page sends sign-in codes only to the Lintel Docs desktop app on
      this computer. ${esc(callbackRule)}</p>
    <p class="lead">Start again from the desktop app with "Continue with Lintel Docs".</p>`;
}

function showCode(code) {
  main.innerHTML = `
    <h1>Your desktop auth code</h1>
    <p class="lead">Paste it into "Desktop auth code" in the Lintel Docs panel, or open it in the app.
      It works once, within five minutes.</p>
    <output id="code" aria-label="Desktop auth code">${esc(code)}</output>
    <p><a class="button" id="open-app" href="${esc(deepLink(code))}">Open in Lintel Docs</a></p>`;
}

async function handOver(user) {
  const { code } = await call('createDesktopAuthCode', {});
  if (callback) {
    main.innerHTML = `<h1>Signed in</h1><p class="lead">Returning to the Lintel Docs desktop app as
      ${esc(user.email || user.displayName)}…</p>`;
    location.assign(withCode(callback, code));
  } else {
    showCode(code);
  }
}

const lead = callback
  ? 'Sign in to connect the Lintel Docs desktop app on this computer.'
  : 'Sign in to get a code for the Lintel Docs desktop app.';

function signInForm() {
  accountForm(main, { lead, onSignedIn: handOver });
}

function continueAs(user) {
  main.innerHTML = `
    <h1>Sign in to Lintel Docs</h1>
    <p class="lead">${esc(lead)}</p>
    <p><button id="continue">Continue as ${esc(user.email || user.displayName)}</button></p>
    <p class="switch"><button type="button" id="other" class="link">Use another account</button></p>
    <p class="error" role="alert" hidden></p>`;
  main.querySelector('#continue').addEventListener('click', async (event) => {
    event.target.disabled = true;
    try {
      await handOver(user);
    } catch (e) {
      event.target.disabled = false;
      const line = main.querySelector('.error');
      line.textContent = messageOf(e);
      line.hidden = false;
    }
  });
  main.querySelector('#other').addEventListener('click', async () => {
    await signOutUser();
    signInForm();
  });
}

if (given !== null && !callback) {
  refuse();
} else {
  const user = await restoredUser();
  if (user) continueAs(user);
  else signInForm();
}
