// Hands the page's own WebSocket class to the Backend library's realtime client.

export function pageWebSocket(): typeof WebSocket | undefined {
  return typeof globalThis.WebSocket === 'function' ? globalThis.WebSocket : undefined;
}
