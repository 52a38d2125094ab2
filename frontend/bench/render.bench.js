// Render cost of the panel in Chromium: a full redraw of the main screen with 200 projects in
// the rail and 40 commits in the history tab, and one keystroke in the rail filter over 200
// projects (each keystroke redraws). Prints the median and the 90th percentile per redraw,
// including style and layout. Run after `npm run build:test`: node bench/render.bench.js
import { cloudProject, defaultAnswers, installStub, launch, local, serve, signedIn } from '../test/harness.js';

const rounds = 200;
const projects = Array.from({ length: 200 }, (_, i) =>
  local(`p-${i}`, { name: `Project ${String(i).padStart(3, '0')} notes`, cloud_project_id: i % 2 ? `c-${i}` : '' }),
);
const catalogue = projects.filter((_, i) => i % 2).map((p) => cloudProject(p.cloud_project_id, { name: `Cloud ${p.name}` }));
const commits = Array.from({ length: 40 }, (_, i) => ({
  sha: `${i}`.padStart(40, 'a'),
  author: 'Ada Lovelace',
  email: 'ada@example.com',
  timestamp: '2026-12-20T10:20:30+02:00',
  summary: `lintel: sync local edits ${i}`,
  files: ['.lintel/_history.json', 'notes/a.md', 'notes/b.md', 'notes/c.md', 'notes/d.md', 'notes/e.md'],
}));

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return { median: s[Math.floor(s.length / 2)], p90: s[Math.floor(s.length * 0.9)] };
};

const server = await serve();
const browser = await launch();
try {
  const context = await browser.newContext({ viewport: { width: 720, height: 820 } });
  const base = `http://127.0.0.1:${server.address().port}/`;
  await context.route((url) => !url.href.startsWith(base), (route) => route.abort());
  await context.addInitScript(installStub, {
    answers: { ...defaultAnswers, list_projects: projects, project_history: commits },
    cloud: { user: signedIn, readyAfterMs: 0, projects: catalogue, codes: {} },
  });
  const page = await context.newPage();
  await page.goto(base);
  await page.getByRole('tab', { name: 'History' }).click();
  await page.locator('.commit').nth(39).waitFor();

  // An input event on the filter with an unchanged value redraws the whole main screen.
  const full = await page.evaluate((n) => {
    const times = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      document.getElementById('filter').dispatchEvent(new Event('input'));
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
    }
    return times;
  }, rounds);
  const rows = await page.locator('.rail-list .row').count();
  const shown = await page.locator('.commit').count();

  const typing = await page.evaluate((n) => {
    const word = 'project 1';
    const times = [];
    for (let i = 0; i < n; i++) {
      const el = document.getElementById('filter');
      const value = word.slice(0, (i % word.length) + 1);
      const t0 = performance.now();
      el.value = value;
      el.dispatchEvent(new Event('input'));
      void document.body.offsetHeight;
      times.push(performance.now() - t0);
    }
    return times;
  }, rounds);

  const f = stats(full);
  const k = stats(typing);
  console.log(`main screen render (${rows} projects, ${shown} commits): median ${f.median.toFixed(2)} ms, p90 ${f.p90.toFixed(2)} ms over ${rounds}`);
  console.log(`filter keystroke over ${rows} projects: median ${k.median.toFixed(2)} ms, p90 ${k.p90.toFixed(2)} ms over ${rounds}`);
} finally {
  await browser.close();
  server.close();
}
