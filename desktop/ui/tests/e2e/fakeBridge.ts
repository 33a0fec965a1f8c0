// The desktop shell's bridge as the page sees it, for tests: `window.__qev` answering commands from a
// fixture, keeping the grants of the window it stands for, and recording what the page does; the
// test drives it through `window.__fake`.

export type Answer = { ok: unknown } | { err: unknown } | { hold: true };

export interface Fixture {
  /** "main" or "about": which grants apply. */
  label: string;
  commands: Record<string, Answer>;
  version?: Answer;
  /** Resource files by path relative to the resource folder, as text. */
  files?: Record<string, string>;
  /** Events whose registration is refused. */
  refuseListen?: string[];
  /** Granted calls that fail all the same. */
  failCalls?: string[];
}

export interface Recorded {
  calls: { name: string; args: unknown }[];
  emitted: { name: string; payload: unknown }[];
  windowOps: unknown[][];
  opened: string[];
  refused: string[];
}

const grants: Record<string, string[]> = {
  main: ['window.hide', 'window.setSize', 'window.show', 'window.setFocus', 'app.getVersion', 'event.listen', 'event.unlisten', 'event.emit'],
  about: ['window.hide', 'window.setSize', 'app.getVersion', 'path.resolveResource', 'fs.readFile', 'shell.open'],
};

/** Runs in the page before its scripts (serialised by addInitScript). */
export function installFakeBridge({ fixture, grants }: { fixture: Fixture; grants: Record<string, string[]> }) {
  const recorded = { calls: [], emitted: [], windowOps: [], opened: [], refused: [] } as Recorded;
  const listeners = new Map<number, { name: string; handler: (e: unknown) => void }>();
  const held = new Map<string, { ok: (v: unknown) => void; err: (v: unknown) => void }[]>();
  let nextId = 1;
  const resourceDir = '/opt/qev-zeruz/resources';

  const answer = (key: string, entry: Answer | undefined, missing: string): Promise<unknown> => {
    if (entry === undefined) return Promise.reject(missing);
    if ('hold' in entry) {
      return new Promise((ok, err) => {
        const list = held.get(key) ?? [];
        list.push({ ok, err });
        held.set(key, list);
      });
    }
    return 'err' in entry ? Promise.reject(entry.err) : Promise.resolve(entry.ok);
  };

  const granted = (callName: string, run: () => Promise<unknown>): Promise<unknown> => {
    if (!grants[fixture.label]?.includes(callName)) {
      recorded.refused.push(callName);
      return Promise.reject(`${callName} not allowed on window ${fixture.label}`);
    }
    if (fixture.failCalls?.includes(callName)) return Promise.reject(`${callName} failed`);
    return run();
  };

  const w = window as unknown as Record<string, unknown>;
  w.__qev = {
    invoke(name: string, args?: unknown) {
      recorded.calls.push({ name, args: args ?? null });
      return answer(name, fixture.commands[name], `Command ${name} not found`);
    },
    event: {
      listen: (name: string, handler: (e: unknown) => void) =>
        granted('event.listen', () => {
          if (fixture.refuseListen?.includes(name)) return Promise.reject(`listen ${name} refused`);
          const id = nextId++;
          listeners.set(id, { name, handler });
          return Promise.resolve(id);
        }),
      unlisten: (id: number) =>
        granted('event.unlisten', () => {
          listeners.delete(id);
          return Promise.resolve(null);
        }),
      emit: (name: string, payload: unknown) =>
        granted('event.emit', () => {
          recorded.emitted.push({ name, payload });
          return Promise.resolve(null);
        }),
    },
    window: {
      setSize: (width: number, height: number) =>
        granted('window.setSize', () => {
          recorded.windowOps.push(['setSize', width, height]);
          return Promise.resolve(null);
        }),
      hide: () => granted('window.hide', () => (recorded.windowOps.push(['hide']), Promise.resolve(null))),
      show: () => granted('window.show', () => (recorded.windowOps.push(['show']), Promise.resolve(null))),
      setFocus: () => granted('window.setFocus', () => (recorded.windowOps.push(['setFocus']), Promise.resolve(null))),
    },
    app: {
      getVersion: () => granted('app.getVersion', () => answer('app.getVersion', fixture.version, 'no version')),
    },
    path: {
      resolveResource: (rel: string) => granted('path.resolveResource', () => Promise.resolve(`${resourceDir}/${rel}`)),
    },
    fs: {
      readFile: (path: string) =>
        granted('fs.readFile', () => {
          const rel = path.startsWith(`${resourceDir}/`) ? path.slice(resourceDir.length + 1) : undefined;
          const text = rel === undefined ? undefined : fixture.files?.[rel];
          if (text === undefined) return Promise.reject(`No such file: ${path}`);
          return Promise.resolve(new TextEncoder().encode(text));
        }),
    },
    shell: {
      open: (url: string) => granted('shell.open', () => (recorded.opened.push(url), Promise.resolve(null))),
    },
  };

  w.__fake = {
    recorded,
    emit(name: string, payload: unknown) {
      for (const { name: n, handler } of listeners.values()) if (n === name) handler({ event: name, payload });
    },
    listening: (name: string) => [...listeners.values()].filter((l) => l.name === name).length,
    release(key: string, outcome: Answer) {
      const list = held.get(key) ?? [];
      held.delete(key);
      for (const h of list) 'err' in outcome ? h.err(outcome.err) : h.ok('ok' in outcome ? outcome.ok : null);
      return list.length;
    },
  };
}

export { grants };
