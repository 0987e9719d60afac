// TarnThemes: applies the saved colour theme as a class on <html> ("theme-dark") before
// the page first paints, which is why this classic script loads in the head. The saved
// name lives in local storage under "theme"; names are limited to lower-case
// letters, digits and dashes so that stored text never becomes arbitrary class names.
// With no saved theme nothing is added and the stylesheet follows the system setting.
(function (global) {
  'use strict';

  const STORAGE_KEY = 'theme';
  const CLASS_PREFIX = 'theme-';
  const NAME_PATTERN = /^[a-z0-9-]{1,32}$/;

  // The class for a theme name, or "" when the name is not acceptable.
  function themeClass(name) {
    return typeof name === 'string' && NAME_PATTERN.test(name) ? CLASS_PREFIX + name : '';
  }

  // The saved theme name; storage may be missing or throw (private modes, blocked storage).
  function savedTheme(storage) {
    try {
      return (storage && storage.getItem(STORAGE_KEY)) || '';
    } catch {
      return '';
    }
  }

  // Replaces any theme class on root by the one for name; returns the class applied.
  function apply(root, name) {
    const wanted = themeClass(name);
    for (const cls of Array.from(root.classList)) {
      if (cls.startsWith(CLASS_PREFIX) && cls !== wanted) root.classList.remove(cls);
    }
    if (wanted) root.classList.add(wanted);
    return wanted;
  }

  // Applies the saved theme to root and returns a handle to read or change it.
  function bind({ root, storage }) {
    apply(root, savedTheme(storage));
    return Object.freeze({
      current: () => savedTheme(storage),
      set(name) {
        const applied = apply(root, name);
        try {
          if (applied) storage.setItem(STORAGE_KEY, name);
          else storage.removeItem(STORAGE_KEY);
        } catch {
          // The theme still applies to this page; it just is not remembered.
        }
        return applied;
      },
    });
  }

  function pageStorage() {
    try {
      return global.localStorage;
    } catch {
      return null;
    }
  }

  const TarnThemes = Object.freeze({ STORAGE_KEY, themeClass, apply, bind });
  global.TarnThemes = TarnThemes;

  if (global.document && global.document.documentElement) {
    bind({ root: global.document.documentElement, storage: pageStorage() });
  }
})(globalThis);
