// A static server for the production build that sends the window's content-security policy with
// every response, as the program's own scheme does.
import { readFileSync, existsSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));

/** The shell's policy text (its one file), else the copy beside these tests. */
export function policyText(): string {
  const candidates = [
    process.env.TARNWICK_CSP_FILE,
    resolve(here, '../../../shell/content_security_policy.txt'),
    resolve(here, 'content_security_policy.txt'),
  ];
  for (const file of candidates) {
    if (file && existsSync(file)) return readFileSync(file, 'utf8').trim();
  }
  throw new Error('no content-security policy file');
}

/** The policy with a report ingest's origin admitted for connections, as the shell adds it. */
export function policyWithIngest(policy: string, ingestOrigin: string | undefined): string {
  if (!ingestOrigin) return policy;
  return policy.replace("connect-src 'self'", `connect-src 'self' ${ingestOrigin}`);
}

const contentTypes: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.woff2': 'font/woff2',
  '.map': 'application/json',
};

export interface Running {
  url: string;
  close(): Promise<void>;
}

function listen(server: Server): Promise<string> {
  return new Promise((ok) =>
    server.listen(0, '127.0.0.1', () => ok(`http://127.0.0.1:${(server.address() as AddressInfo).port}`)),
  );
}

const closer = (server: Server) => () =>
  new Promise<void>((ok) => {
    server.closeAllConnections();
    server.close(() => ok());
  });

/** `extra`: scripts of the test's own, served from the page's origin by path. */
export async function serveDist(dist: string, policy: string, extra: Record<string, string> = {}): Promise<Running> {
  const root = resolve(dist);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    res.setHeader('Content-Security-Policy', policy);
    if (path in extra) {
      res.writeHead(200, { 'Content-Type': 'text/javascript' }).end(extra[path]);
      return;
    }
    if (!file.startsWith(root)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { 'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return { url: await listen(server), close: closer(server) };
}

export interface Envelope {
  url: string;
  headers: Record<string, unknown>;
  items: { header: Record<string, unknown>; payload: unknown }[];
}

function parseEnvelope(url: string, text: string): Envelope {
  const lines = text.split('\n').filter((l) => l !== '');
  const headers = JSON.parse(lines[0]);
  const items: Envelope['items'] = [];
  for (let i = 1; i < lines.length; i += 2) {
    const header = JSON.parse(lines[i]);
    let payload: unknown = lines[i + 1];
    try {
      payload = JSON.parse(lines[i + 1] ?? 'null');
    } catch {
      // left as text
    }
    items.push({ header, payload });
  }
  return { url, headers, items };
}

const body = (req: IncomingMessage) =>
  new Promise<string>((ok) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', () => ok(Buffer.concat(chunks).toString('utf8')));
  });

/** A stand-in for the error-report ingest: records every envelope posted to it. */
export async function fakeIngest(): Promise<Running & { envelopes: Envelope[] }> {
  const envelopes: Envelope[] = [];
  const server = createServer(async (req, res) => {
    res.setHeader('Access-Control-Allow-Origin', '*');
    res.setHeader('Access-Control-Allow-Headers', '*');
    if (req.method === 'POST') envelopes.push(parseEnvelope(req.url ?? '', await body(req)));
    res.writeHead(200, { 'Content-Type': 'application/json' }).end('{}');
  });
  return { url: await listen(server), close: closer(server), envelopes };
}
