// Shared by every demo procedure: a small Protocol Buffers writer and reader for the Pal requests
// and replies the procedures use, a promise-returning Pal call, and the result emission.
const pb = (() => {
  function varint(out, n) {
    n = Math.floor(n);
    while (n >= 128) { out.push((n % 128) + 128); n = Math.floor(n / 128); }
    out.push(n);
  }
  function utf8(text) {
    const out = [];
    for (const ch of text) {
      let c = ch.codePointAt(0);
      if (c < 0x80) out.push(c);
      else if (c < 0x800) out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      else if (c < 0x10000) out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      else out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
    }
    return out;
  }
  // fields: [number, kind, value] with kind "v" (varint or bool), "s" (text) or "m" (encoded message).
  function encode(fields) {
    const out = [];
    for (const [no, kind, value] of fields) {
      if (value === undefined || value === null) continue;
      if (kind === "v") { varint(out, no * 8); varint(out, value === true ? 1 : value === false ? 0 : value); continue; }
      const bytes = kind === "s" ? utf8(String(value)) : value;
      varint(out, no * 8 + 2); varint(out, bytes.length);
      for (const b of bytes) out.push(b);
    }
    return out;
  }
  // A map from field number to the list of its raw values: numbers for varints, byte arrays for the rest.
  function decode(bytes) {
    const fields = {};
    let i = 0;
    const readVarint = () => {
      let n = 0, scale = 1, b;
      do { b = bytes[i++]; n += (b & 127) * scale; scale *= 128; } while (b >= 128 && i < bytes.length);
      return n;
    };
    while (i < bytes.length) {
      const key = readVarint(), no = Math.floor(key / 8), type = key % 8;
      let value;
      if (type === 0) value = readVarint();
      else if (type === 1) { value = bytes.slice(i, i + 8); i += 8; }
      else if (type === 2) { const n = readVarint(); value = bytes.slice(i, i + n); i += n; }
      else if (type === 5) { value = bytes.slice(i, i + 4); i += 4; }
      else throw new Error("unreadable reply (wire type " + type + ")");
      (fields[no] = fields[no] || []).push(value);
    }
    return fields;
  }
  function text(bytes) {
    if (!bytes) return null;
    let s = "";
    for (let i = 0; i < bytes.length;) {
      const b = bytes[i];
      let c, n;
      if (b < 0x80) { c = b; n = 1; } else if (b < 0xe0) { c = b & 31; n = 2; } else if (b < 0xf0) { c = b & 15; n = 3; } else { c = b & 7; n = 4; }
      for (let k = 1; k < n; k++) c = c * 64 + (bytes[i + k] & 63);
      s += String.fromCodePoint(c);
      i += n;
    }
    return s;
  }
  function float(bytes) {
    if (!bytes) return 0;
    const view = new DataView(new Uint8Array(bytes).buffer);
    return bytes.length === 8 ? view.getFloat64(0, true) : view.getFloat32(0, true);
  }
  const first = (fields, no) => (fields[no] || [])[0];
  return { encode, decode, text, float, first };
})();

async function callPal(name, fields) {
  const reply = JSON.parse(await _tarnwickCallPal(name, pb.encode(fields || [])));
  if (!reply.success) throw new Error(name + ": " + reply.error_message);
  return pb.decode(reply.response);
}

// The host hands the run's arguments and service configuration over as JSON texts.
const parsed = (text) => (typeof text === "string" ? JSON.parse(text) : text);
const serviceHost = () => { const c = parsed(_tarnwickServiceConfiguration); return (c && c.common && c.common.host) || "127.0.0.1"; };
const args = () => { const a = parsed(_tarnwickArguments); return (a && a.content) || {}; };
const ms = (x) => Math.round(x * 10) / 10 + " ms";

// Emits one result with the figures the demo's table shows, and ends the run.
function report(procedure, ok, figures, measurement) {
  const entity = Object.assign({ resolves: [], demo_procedure: procedure, demo_ok: ok, demo_figures: figures }, measurement || {});
  _tarnwickEmit("result", JSON.stringify(entity));
  _tarnwickSetExecutionResult({ success: ok, message: ok ? "ok" : String(figures.error || "failed") });
}

function run(procedure, body) {
  body().catch((e) => report(procedure, false, { error: String(e.message || e) }));
}

// Round-trip figures from ping items (each [rtt or null]).
function pingFigures(rtts, sent) {
  const got = rtts.filter((r) => r !== null);
  const figures = { sent: sent, received: got.length, loss: Math.round(100 * (sent - got.length) / Math.max(sent, 1)) + " %" };
  if (got.length) {
    figures.min = got.reduce((a, b) => Math.min(a, b)) + " ms";
    figures.avg = ms(got.reduce((a, b) => a + b, 0) / got.length);
    figures.max = got.reduce((a, b) => Math.max(a, b)) + " ms";
  }
  return figures;
}
