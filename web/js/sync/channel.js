// TarnTabChannel: how the open tabs of this origin talk, over the broadcast channel
// "tarn-sync". A message names its `type` and its `sender`, the posting tab's ID ("tab_"
// then 32 hexadecimal digits), so a tab can skip what it posted itself. Browsers without
// BroadcastChannel get a channel that neither sends nor hears anything.
(function (global) {
  'use strict';

  const NAME = 'tarn-sync';
  const TYPES = Object.freeze(['sync-request', 'sync-complete', 'logout', 'session-locked',
    'local-signout', 'dataset-changed', 'dataset-switched']);

  // create({BroadcastChannel, tabID}) → {tabID, post(type, extra), on(type, handler), close()}.
  function create({ BroadcastChannel: Channel, tabID }) {
    const handlers = new Map();
    let channel = null;
    try {
      channel = Channel ? new Channel(NAME) : null;
    } catch {
      channel = null;
    }
    if (channel) {
      channel.onmessage = (event) => {
        const message = event.data;
        if (!message || typeof message !== 'object' || message.sender === tabID) return;
        if (!TYPES.includes(message.type)) return;
        for (const handler of handlers.get(message.type) || []) handler(message);
      };
    }
    return Object.freeze({
      tabID,
      post(type, extra = {}) {
        if (!channel) return;
        try {
          channel.postMessage(Object.assign({}, extra, { type, sender: tabID }));
        } catch {
          // A closed channel: nothing to tell.
        }
      },
      on(type, handler) {
        if (!handlers.has(type)) handlers.set(type, []);
        handlers.get(type).push(handler);
      },
      close() {
        if (channel) channel.close();
        channel = null;
      },
    });
  }

  const TarnTabChannel = Object.freeze({ NAME, create });
  global.TarnTabChannel = TarnTabChannel;
})(globalThis);
