// The sign-in form shared by the web pages: sign in, or create an account, with e-mail and
// password.
import {
  createUserWithEmailAndPassword,
  signInWithEmailAndPassword,
  signOut,
  updateProfile,
} from 'firebase/auth';
import { auth, esc, messageOf } from './firebase.js';

// onSignedIn(user) runs once the account exists and carries its name.
export function accountForm(element, { lead, onSignedIn }) {
  let creating = false;
  let error = '';
  let busy = false;

  const draw = () => {
    element.innerHTML = `
      <h1>${creating ? 'Create your Lintel Docs account' : 'Sign in to Lintel Docs'}</h1>
      <p class="lead">${esc(lead)}</p>
      <form id="account">
        ${creating ? '<label>Name <input id="name" name="name" autocomplete="name"></label>' : ''}
        <label>E-mail <input id="email" name="email" type="email" autocomplete="email" required></label>
        <label>Password <input id="password" name="password" type="password"
          autocomplete="${creating ? 'new-password' : 'current-password'}" required></label>
        <button type="submit"${busy ? ' disabled' : ''}>${creating ? 'Create account' : 'Sign in'}</button>
      </form>
      <p class="switch">${creating ? 'Already have an account?' : 'New to Lintel Docs?'}
        <button type="button" id="switch" class="link">${creating ? 'Sign in' : 'Create an account'}</button></p>
      ${error ? `<p class="error" role="alert">${esc(error)}</p>` : ''}`;
    element.querySelector('#switch').addEventListener('click', () => {
      creating = !creating;
      error = '';
      draw();
    });
    element.querySelector('#account').addEventListener('submit', async (event) => {
      event.preventDefault();
      const form = new FormData(event.target);
      const email = String(form.get('email') || '').trim();
      const password = String(form.get('password') || '');
      const name = String(form.get('name') || '').trim();
      busy = true;
      error = '';
      draw();
      try {
        if (creating) {
          const { user } = await createUserWithEmailAndPassword(auth, email, password);
          if (name) await updateProfile(user, { displayName: name });
          await onSignedIn(user);
        } else {
          await onSignedIn((await signInWithEmailAndPassword(auth, email, password)).user);
        }
      } catch (e) {
        busy = false;
        error = messageOf(e);
        draw();
      }
    });
  };
  draw();
}

// The user of a session restored from an earlier visit, or null.
export async function restoredUser() {
  await auth.authStateReady();
  return auth.currentUser;
}

export const signOutUser = () => signOut(auth);
