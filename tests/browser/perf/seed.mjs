// Fills a server with notes through the push protocol, 100 operations per request, for the
// measurements in this directory.
import { password } from '../harness.mjs';

const body = (i) => `# Note ${i}\n\n` + 'Some words about this and that. '.repeat(20);

export async function seedNotes(browser, origin, count) {
  const api = await browser.newContext({ baseURL: origin });
  try {
    await api.request.post('/api/login', { data: { password } });
    for (let start = 0; start < count; start += 100) {
      const operations = [];
      for (let i = start; i < Math.min(count, start + 100); i++) {
        operations.push({ client_sequence: i + 1, op_id: 'seed' + i, type: 'note.save',
          note_id: 'seed' + i, base_revision: 0, title: 'Note ' + i, tags: 'tag' + (i % 20),
          content: body(i) });
      }
      const reply = await api.request.post('/api/sync/push', { data: { device_id: 'seeder',
        operations } });
      if (!reply.ok()) throw new Error('seed failed: ' + reply.status());
    }
  } finally {
    await api.close();
  }
}
