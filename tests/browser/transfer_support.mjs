// Pieces shared by the export and import flows: the awkward notes of the fixture, and a
// form of notes that compares what matters to a user (title, tags, text, pin).
import { readFileSync } from 'node:fs';

export const awkwardNotes = () => JSON.parse(readFileSync(
  new URL('./awkward-notes.json', import.meta.url), 'utf8'))
  .notes.map((n) => ({ title: n.title, tags: n.tags,
    content: n.repeat ? n.repeat.repeat(n.times) : n.content, pinned: !!n.pinned }));

export const comparable = (notes) => notes.map((n) => ({ title: n.title, tags: n.tags,
  content: n.content, pinned: !!n.pinned }))
  .sort((a, b) => (a.title + a.content).localeCompare(b.title + b.content));
