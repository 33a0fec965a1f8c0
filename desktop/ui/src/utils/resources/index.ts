import { readFile, resolveResource } from '../../ipc';
import type { Attribution } from '../../types';

export const attributionsFile = 'assets/attributions.json';

/**
 * The attribution list from its bytes: UTF-8, a JSON array. Entries without a text `name` and
 * `licenses` are left out (they cannot be shown as an entry); optional members that are not texts are
 * dropped.
 */
export function parseAttributions(bytes: Uint8Array): Attribution[] {
  const text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  const value: unknown = JSON.parse(text);
  if (!Array.isArray(value)) {
    throw new Error(`${attributionsFile} does not hold a JSON array`);
  }
  const list: Attribution[] = [];
  for (const item of value) {
    if (item === null || typeof item !== 'object') continue;
    const { name, version, website, licenses } = item as Record<string, unknown>;
    if (typeof name !== 'string' || typeof licenses !== 'string') continue;
    list.push({
      name,
      licenses,
      ...(typeof version === 'string' ? { version } : {}),
      ...(typeof website === 'string' ? { website } : {}),
    });
  }
  return list;
}

export async function loadAttributions(): Promise<Attribution[]> {
  const path = await resolveResource(attributionsFile);
  return parseAttributions(await readFile(path));
}
