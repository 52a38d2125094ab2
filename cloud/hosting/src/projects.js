// /projects/: the signed-in user's projects, live, with a form to create one and a button to
// delete each. /projects/<id>: one project and its latest trigger runs. "Open in Lintel Docs" in
// the desktop panel opens the second.
import {
  addDoc,
  collection,
  deleteDoc,
  doc,
  limit,
  orderBy,
  query,
  where,
} from 'firebase/firestore';
import { accountForm, restoredUser, signOutUser } from './account.js';
import { esc, firestore, live, messageOf } from './firebase.js';

const main = document.getElementById('main');
const projectId = decodeURIComponent(location.pathname.replace(/^\/projects\/?/, '').replace(/\/$/, ''));
let stop = () => {};

const header = (user) => `
  <header class="bar"><a href="/projects/">Your projects</a>
    <span>${esc(user.email || user.displayName)} <button type="button" id="sign-out" class="link">Sign out</button></span>
  </header>`;

function wireHeader(user) {
  main.querySelector('#sign-out').addEventListener('click', async () => {
    stop();
    await signOutUser();
    signIn();
  });
  void user;
}

function listPage(user) {
  let projects = null;
  let error = '';
  const draw = () => {
    const rows = (projects || [])
      .map(
        (p) => `<li><a href="/projects/${encodeURIComponent(p.id)}">${esc(p.name)}</a>
          <span class="small">${esc(p.githubRepo || 'No GitHub repo linked')} · ${esc(p.scope || 'personal')}</span>
          <button type="button" class="link danger" data-delete="${esc(p.id)}" aria-label="Delete ${esc(p.name)}">Delete</button></li>`,
      )
      .join('');
    main.innerHTML = `${header(user)}
      <h1>Your projects</h1>
      ${projects === null ? '<p class="lead">Loading projects…</p>' : rows ? `<ul class="projects">${rows}</ul>` : '<p class="lead">No projects yet. Create one below, then add it in the desktop app.</p>'}
      <h2>New project</h2>
      <form id="create">
        <label>Name <input name="name" required maxlength="200"></label>
        <label>GitHub repository <input name="githubRepo" placeholder="owner/repo"></label>
        <label>Scope <select name="scope"><option value="personal">Personal</option><option value="team">Team</option></select></label>
        <button type="submit">Create project</button>
      </form>
      ${error ? `<p class="error" role="alert">${esc(error)}</p>` : ''}`;
    wireHeader(user);
    main.querySelector('#create').addEventListener('submit', async (event) => {
      event.preventDefault();
      const form = new FormData(event.target);
      const name = String(form.get('name') || '').trim();
      if (!name) {
        error = 'Give the project a name.';
        draw();
        return;
      }
      const project = { ownerUid: user.uid, name, scope: String(form.get('scope') || 'personal') };
      const repo = String(form.get('githubRepo') || '').trim();
      if (repo) project.githubRepo = repo;
      try {
        await addDoc(collection(firestore(), 'projects'), project);
        error = '';
      } catch (e) {
        error = messageOf(e);
        draw();
      }
    });
    for (const button of main.querySelectorAll('[data-delete]')) {
      button.addEventListener('click', async () => {
        try {
          await deleteDoc(doc(firestore(), 'projects', button.dataset.delete));
        } catch (e) {
          error = messageOf(e);
          draw();
        }
      });
    }
  };
  draw();
  stop = live(
    (db) => query(collection(db, 'projects'), where('ownerUid', '==', user.uid)),
    (snap) => {
      projects = snap.docs
        .map((d) => ({ ...d.data(), id: d.id }))
        .sort((a, b) => String(a.name).localeCompare(String(b.name)));
      draw();
    },
    (e) => {
      error = messageOf(e);
      projects = projects || [];
      draw();
    },
  );
}

function projectPage(user) {
  let project;
  let runs = [];
  let error = '';
  const draw = () => {
    const facts =
      project === undefined
        ? '<p class="lead">Loading…</p>'
        : project === null
          ? '<p class="lead">This project is not one of yours, or it no longer exists.</p>'
          : `<h1>${esc(project.name)}</h1>
            <dl class="facts">
              <dt>GitHub repository</dt><dd>${esc(project.githubRepo || 'No GitHub repo linked')}</dd>
              <dt>Scope</dt><dd>${esc(project.scope || 'personal')}</dd>
              <dt>Last trigger</dt><dd>${esc(project.lastTriggerFire || '—')} ${esc(project.lastTriggerAt || '')}</dd>
            </dl>
            <h2>Trigger runs</h2>
            ${runs.length
              ? `<ul class="runs">${runs
                  .map((r) => `<li><strong>${esc(r.fire)}</strong> ${esc(r.filePath)} <span class="small">${esc(r.at)} · ${esc(String(r.commit || '').slice(0, 7))}</span></li>`)
                  .join('')}</ul>`
              : '<p class="small">No trigger has run yet.</p>'}`;
    main.innerHTML = `${header(user)}${facts}${error ? `<p class="error" role="alert">${esc(error)}</p>` : ''}`;
    wireHeader(user);
  };
  draw();
  const stopProject = live(
    (db) => doc(db, 'projects', projectId),
    (snap) => {
      project = snap.exists() ? { ...snap.data(), id: snap.id } : null;
      draw();
    },
    () => {
      project = null;
      draw();
    },
  );
  const stopRuns = live(
    (db) => query(collection(db, 'projects', projectId, 'triggerRuns'), orderBy('createdAt', 'desc'), limit(20)),
    (snap) => {
      runs = snap.docs.map((d) => d.data());
      draw();
    },
    (e) => {
      // Refused when the project is not the user's; the project line already says so.
      if (e.code !== 'permission-denied') error = messageOf(e);
      draw();
    },
  );
  stop = () => {
    stopProject();
    stopRuns();
  };
}

const open = (user) => (projectId ? projectPage(user) : listPage(user));

function signIn() {
  accountForm(main, { lead: 'Sign in to see and create your Lintel Docs projects.', onSignedIn: open });
}

const user = await restoredUser();
if (user) open(user);
else signIn();
