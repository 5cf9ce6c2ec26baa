// Numbers, sizes and times as people read them. The home page's figures are formatted without
// Intl: its first use loads the locale's data, which costs the list tens of milliseconds on a
// cold page. Full dates (account, administration) use Intl, made on first use.

// 12345 -> "12,345"
export function count(n: unknown): string {
  if (typeof n !== 'number' || !Number.isFinite(n)) return '?';
  const [whole, fraction] = String(Math.abs(n)).split('.');
  const grouped = whole.replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return `${n < 0 ? '-' : ''}${grouped}${fraction ? `.${fraction}` : ''}`;
}

export function bytes(n: unknown): string {
  if (typeof n !== 'number' || !Number.isFinite(n) || n < 0) return '?';
  if (n < 1024) return `${count(n)} B`;
  const units = ['KiB', 'MiB', 'GiB', 'TiB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${count(v < 10 ? Math.round(v * 10) / 10 : Math.round(v))} ${units[i]}`;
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

let dateTime: Intl.DateTimeFormat | null = null;

export function dateAndTime(ms: number | null): string {
  if (ms === null) return 'unknown';
  dateTime ??= new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  return dateTime.format(ms);
}

const two = (n: number) => String(n).padStart(2, '0');

// "2026-12-21 14:05", local time: a full date for the home page, which does without Intl.
export function localStamp(ms: number): string {
  const d = new Date(ms);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// "14:05:09", local time.
export function clockTime(ms: number): string {
  const d = new Date(ms);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function plural(n: number, unit: string): string {
  return `${n} ${unit}${n === 1 ? '' : 's'}`;
}

// "3 minutes ago" for a time `then` seen from `now`; a time ahead (clocks apart) reads as now.
export function ago(then: number, now: number): string {
  const s = Math.round((now - then) / 1000);
  if (s < 45) return 'just now';
  if (s < 90) return 'a minute ago';
  if (s < 45 * 60) return `${plural(Math.round(s / 60), 'minute')} ago`;
  if (s < 90 * 60) return 'an hour ago';
  if (s < 22 * 3600) return `${plural(Math.round(s / 3600), 'hour')} ago`;
  if (s < 36 * 3600) return 'a day ago';
  return `${plural(Math.round(s / 86400), 'day')} ago`;
}
