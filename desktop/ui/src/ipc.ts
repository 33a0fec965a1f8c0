// The one place that touches the desktop shell's bridge. The shell's user script defines
// `window.__qev` before any page script runs; every call returns a promise, and a refusal rejects
// with a plain JSON value (a text such as "Command <name> not found"), not an Error.

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

interface QevBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  event: {
    listen(name: string, handler: (event: BridgeEvent<unknown>) => void): Promise<number>;
    unlisten(id: number): Promise<unknown>;
    emit(name: string, payload: unknown): Promise<unknown>;
  };
  window: {
    setSize(width: number, height: number): Promise<unknown>;
    hide(): Promise<unknown>;
    show(): Promise<unknown>;
    setFocus(): Promise<unknown>;
  };
  app: { getVersion(): Promise<string> };
  path: { resolveResource(relative: string): Promise<string> };
  fs: { readFile(path: string): Promise<Uint8Array> };
  shell: { open(url: string): Promise<unknown> };
}

declare global {
  interface Window {
    __qev?: QevBridge;
  }
}

function bridge(): QevBridge {
  const b = window.__qev;
  if (!b) {
    throw 'The desktop bridge is not available';
  }
  return b;
}

/** Runs `call` against the bridge; a missing bridge becomes a rejection like any other failure. */
function call<T>(f: (b: QevBridge) => Promise<T>): Promise<T> {
  try {
    return f(bridge());
  } catch (e) {
    return Promise.reject(e);
  }
}

export const invoke = <T>(name: string, args?: Record<string, unknown>): Promise<T> =>
  call((b) => b.invoke(name, args) as Promise<T>);

export const listen = <T>(name: string, handler: (event: BridgeEvent<T>) => void): Promise<number> =>
  call((b) => b.event.listen(name, handler as (event: BridgeEvent<unknown>) => void));

export const unlisten = (id: number): Promise<unknown> => call((b) => b.event.unlisten(id));

export const emit = (name: string, payload: unknown): Promise<unknown> => call((b) => b.event.emit(name, payload));

/** Operations on the window that shows this page. */
export const currentWindow = {
  setSize: (width: number, height: number) => call((b) => b.window.setSize(width, height)),
  hide: () => call((b) => b.window.hide()),
  show: () => call((b) => b.window.show()),
  setFocus: () => call((b) => b.window.setFocus()),
};

export const getVersion = (): Promise<string> => call((b) => b.app.getVersion());
export const resolveResource = (relative: string): Promise<string> => call((b) => b.path.resolveResource(relative));
export const readFile = (path: string): Promise<Uint8Array> => call((b) => b.fs.readFile(path));
export const openUrl = (url: string): Promise<unknown> => call((b) => b.shell.open(url));
