// The emscripten glue of the MLS engine module (built into build/mls-wasm/, aliased @mls-wasm).
declare module '@mls-wasm/mls-engine.mjs' {
  const createMlsEngineModule: (options: { wasmBinary: ArrayBuffer | Uint8Array }) => Promise<unknown>;
  export default createMlsEngineModule;
}
