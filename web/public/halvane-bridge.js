/*
 * Halvane host bridge library (second deferred script of the page shell).
 * Builds window.__HALVANE_BRIDGE__ = { invoke, Channel, closeResource } on top of the
 * window.__HALVANE_INTERNALS__ object that the desktop host defines at document start.
 * In a plain browser there are no internals and nothing is defined.
 */
(function () {
  'use strict';
  var internals = window.__HALVANE_INTERNALS__;
  if (!internals || typeof internals.invoke !== 'function' || window.__HALVANE_BRIDGE__) return;

  var CHANNEL_PREFIX = '__CHANNEL__:';

  /** A host-to-page message stream; messages reach onmessage in index order, then the channel closes. */
  function Channel(onmessage) {
    var self = this;
    var nextIndex = 0;
    var pending = {};
    var ended = false;
    var endIndex = -1;
    this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
    this.closed = false;

    function finish() {
      if (self.closed) return;
      self.closed = true;
      internals.unregisterCallback(self.id);
    }

    function deliver(payload) {
      if (!payload || typeof payload.index !== 'number' || self.closed) return;
      if (payload.end === true) {
        ended = true;
        endIndex = payload.index;
      } else {
        pending[payload.index] = payload.message;
      }
      while (Object.prototype.hasOwnProperty.call(pending, nextIndex)) {
        var message = pending[nextIndex];
        delete pending[nextIndex];
        nextIndex += 1;
        try {
          self.onmessage(message);
        } catch (error) {
          console.error('[Bridge] channel handler failed', error);
        }
      }
      if (ended && nextIndex >= endIndex) finish();
    }

    this.id = internals.transformCallback(deliver, false);
  }

  Channel.prototype.toJSON = function () {
    return CHANNEL_PREFIX + this.id;
  };

  function invoke(cmd, args) {
    if (typeof cmd !== 'string' || !cmd) return Promise.reject('unknown command: ' + String(cmd));
    // JSON form of the arguments: channels turn into their "__CHANNEL__:<id>" text.
    var plain = args === undefined ? {} : JSON.parse(JSON.stringify(args));
    return internals.invoke(cmd, plain);
  }

  function closeResource(rid) {
    return invoke('plugin:resources|close', { rid: rid });
  }

  Object.defineProperty(window, '__HALVANE_BRIDGE__', {
    value: Object.freeze({ invoke: invoke, Channel: Channel, closeResource: closeResource }),
    configurable: false,
    enumerable: false,
    writable: false,
  });
})();
