// Loads the MLS engine's WebAssembly module and calls its operations.
//
// Every operation export takes a NUL-terminated UTF-8 request (or nothing) and returns a
// malloc'd UTF-8 result: '0' + JSON answer, or '1' + the engine's error text.

export class MlsEngineError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'MlsEngineError';
  }
}

export class MlsEngineMissingOperationError extends MlsEngineError {
  readonly operation: string;
  constructor(operation: string) {
    super(`MLS engine operation not available: ${operation}`);
    this.name = 'MlsEngineMissingOperationError';
    this.operation = operation;
  }
}

export interface MlsEngineModule {
  /** Runs the named operation; throws MlsEngineMissingOperationError when the module lacks it. */
  call(operation: string, request: string | null): string;
}

/** Where the module's bytes come from: the embedded content in a page, a file in node. */
export type MlsEngineBytesSource = () => Promise<ArrayBuffer | Uint8Array>;

// The parts of the emscripten module object used here.
interface EmscriptenEngine {
  _malloc(size: number): number;
  _free(ptr: number): void;
  _mls_free_result(ptr: number): void;
  lengthBytesUTF8(text: string): number;
  stringToUTF8(text: string, ptr: number, maxBytes: number): void;
  UTF8ToString(ptr: number): string;
  [name: string]: unknown;
}

type EngineFactory = (options: { wasmBinary: ArrayBuffer | Uint8Array }) => Promise<EmscriptenEngine>;

/** Fetches the module from the embedded web content (same origin). */
export const embeddedEngineBytes: MlsEngineBytesSource = async () => {
  const { default: url } = await import('@mls-wasm/mls-engine.wasm?url');
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  return response.arrayBuffer();
};

export async function instantiateMlsEngine(bytes: ArrayBuffer | Uint8Array): Promise<MlsEngineModule> {
  const { default: createModule } = (await import('@mls-wasm/mls-engine.mjs')) as { default: EngineFactory };
  const engine = await createModule({ wasmBinary: bytes });
  return {
    call(operation, request) {
      const fn = engine[`_${operation}`];
      if (typeof fn !== 'function') throw new MlsEngineMissingOperationError(operation);
      let requestPtr = 0;
      let resultPtr = 0;
      try {
        if (request !== null) {
          const size = engine.lengthBytesUTF8(request) + 1;
          requestPtr = engine._malloc(size);
          if (!requestPtr) throw new MlsEngineError('MLS engine out of memory');
          engine.stringToUTF8(request, requestPtr, size);
        }
        resultPtr = (fn as (ptr: number) => number)(requestPtr);
        if (!resultPtr) throw new MlsEngineError('MLS engine out of memory');
        const result = engine.UTF8ToString(resultPtr);
        if (result[0] === '0') return result.slice(1);
        throw new MlsEngineError(result.slice(1));
      } finally {
        if (resultPtr) engine._mls_free_result(resultPtr);
        if (requestPtr) engine._free(requestPtr);
      }
    },
  };
}
