// Numbers, sizes and times as people read them.

const numberFormat = new Intl.NumberFormat();

export function count(n: unknown): string {
  return typeof n === 'number' && Number.isFinite(n) ? numberFormat.format(n) : '?';
}

export function bytes(n: unknown): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '?';
  if (n < 1024) return `${numberFormat.format(n)} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toLocaleString(undefined, { maximumFractionDigits: v < 10 ? 1 : 0 })} ${units[i]}`;
}

// An RFC 3339 time from the backend as milliseconds, or null. Fractions of up to nine digits are
// cut to milliseconds first (not every engine parses more), and the "never set" value of year 1
// reads as no time.
export function parseTime(value: unknown): number | null {
  if (typeof value !== 'string') return null;
  const m = /^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$/i.exec(value);
  if (!m) return null;
  const fraction = m[2] ? `.${m[2].slice(0, 3).padEnd(3, '0')}` : '';
  const ms = Date.parse(`${m[1]}${fraction}${m[3].toUpperCase()}`);
  if (!Number.isFinite(ms) || ms < Date.UTC(1000, 0, 1)) return null;
  return ms;
}

const dateTime = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
const timeOnly = new Intl.DateTimeFormat(undefined, { timeStyle: 'medium' });

export function dateAndTime(ms: number | null): string {
  return ms === null ? 'unknown' : dateTime.format(ms);
}

export function clockTime(ms: number): string {
  return timeOnly.format(ms);
}

const relative = new Intl.RelativeTimeFormat(undefined, { numeric: 'auto' });

// "3 minutes ago" for a time `then` seen from `now`.
export function ago(then: number, now: number): string {
  const s = Math.round((then - now) / 1000);
  const abs = Math.abs(s);
  if (abs < 45) return relative.format(Math.min(0, s), 'second');
  if (abs < 45 * 60) return relative.format(Math.round(s / 60), 'minute');
  if (abs < 22 * 3600) return relative.format(Math.round(s / 3600), 'hour');
  return relative.format(Math.round(s / 86400), 'day');
}
