// The pure rules of the desktop's message events: what a payload means and how a set changes.
import { ErrorMessageType, type DeviceStatistics, type ErrorKind } from '../../types';

/**
 * The kind carried by an error or warning event: text holding a JSON object whose member "message"
 * is the kind's number. Anything else (not JSON, no numeric "message") is undefined, which ends the
 * handling of that one event.
 */
export function parseMessageKind(payload: unknown): number | undefined {
  const value = parseJsonText(payload);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return undefined;
  }
  const kind = (value as { message?: unknown }).message;
  return typeof kind === 'number' && Number.isFinite(kind) ? kind : undefined;
}

/** A "device_statistics" payload: text holding a JSON object. */
export function parseDeviceStatistics(payload: unknown): DeviceStatistics | undefined {
  const value = parseJsonText(payload);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    return undefined;
  }
  return value as DeviceStatistics;
}

function parseJsonText(payload: unknown): unknown {
  if (typeof payload !== 'string') {
    return undefined;
  }
  try {
    return JSON.parse(payload);
  } catch {
    return undefined;
  }
}

/**
 * A new set holding `kind` as well. A kind already present keeps its place (insertion order is the
 * order of first report); the result is a new value even then.
 */
export function withKind<T>(set: ReadonlySet<T>, kind: T): ReadonlySet<T> {
  return new Set([...set, kind]);
}

/** The set without `kind`, or the same set when it does not hold it (so nothing is stored). */
export function withoutKind<T>(set: ReadonlySet<T>, kind: T): ReadonlySet<T> {
  if (!set.has(kind)) {
    return set;
  }
  const next = new Set(set);
  next.delete(kind);
  return next;
}

const provisioningErrors: ReadonlySet<ErrorKind> = new Set([
  ErrorMessageType.INVALID_PROVISIONING_TOKEN,
  ErrorMessageType.UNABLE_TO_PROVISION_DEVICE,
  ErrorMessageType.MAC_ADDRESS_UNRETRIEVABLE,
  ErrorMessageType.DEVICE_GATEWAY_UNREACHABLE,
  ErrorMessageType.SYSTEM_TIME_OUT_OF_SYNC,
]);

export const isProvisioningError = (kind: ErrorKind): boolean => provisioningErrors.has(kind);
