// Entry of static/vendor/marked.min.js: the Markdown renderer as the global `marked`
// (marked.parse, marked.Marked, marked.Lexer, ...), as its own browser build offers it.
export * from 'marked';
