// A server's message of the day, as the backend stores it: text with terminal colour sequences
// (SGR: the sixteen foreground colours 30-37 and 90-97, bold 1, italic 3, underline 4,
// strikethrough 9, reset 0). anser parses the sequences; each piece becomes a text node in a
// span whose classes come from a fixed table, so nothing in the text can become markup or
// style. Colours other than the sixteen (a game server's own raw escapes) are dropped.
import Anser from 'anser';

// The game's sixteen colours, by the SGR colour each one is stored as.
const colourClass: Record<string, string> = {
  'ansi-black': 'mc-black',
  'ansi-blue': 'mc-dark-blue',
  'ansi-green': 'mc-dark-green',
  'ansi-cyan': 'mc-dark-aqua',
  'ansi-red': 'mc-dark-red',
  'ansi-magenta': 'mc-dark-purple',
  'ansi-yellow': 'mc-gold',
  'ansi-white': 'mc-gray',
  'ansi-bright-black': 'mc-dark-gray',
  'ansi-bright-blue': 'mc-blue',
  'ansi-bright-green': 'mc-green',
  'ansi-bright-cyan': 'mc-aqua',
  'ansi-bright-red': 'mc-red',
  'ansi-bright-magenta': 'mc-light-purple',
  'ansi-bright-yellow': 'mc-yellow',
  'ansi-bright-white': 'mc-white',
};

const decorationClass: Record<string, string> = {
  bold: 'mc-bold',
  italic: 'mc-italic',
  underline: 'mc-underline',
  strikethrough: 'mc-strike',
};

// Operating-system commands (titles, links) carry no text to show; they go first, whole.
const osc = /\u001b\][^\u0007\u001b]*(?:\u0007|\u001b\\|$)/g;
// The backend writes a colour outside the sixteen as an empty code: ESC[m alone, ESC[1;m with
// bold. Terminals would read that as a reset; here it is no code at all, so the empty codes go
// before parsing, and a sequence left without any goes whole.
const sgr = /\u001b\[([0-9;]*)m/g;
function withoutEmptyCodes(motd: string): string {
  return motd.replace(sgr, (_, codes: string) => {
    const kept = codes.split(';').filter((c) => c !== '');
    return kept.length > 0 ? `\u001b[${kept.join(';')}m` : '';
  });
}
// Control characters other than line breaks, left over from sequences no one parses.
const controls = /[\u0000-\u0009\u000b-\u001f\u007f-\u009f]/g;

export interface MotdPiece {
  text: string;
  classes: string;
}

export function motdPieces(motd: string): MotdPiece[] {
  const out: MotdPiece[] = [];
  for (const entry of Anser.ansiToJson(withoutEmptyCodes(motd.replace(osc, '')), { use_classes: true, remove_empty: true })) {
    const text = entry.content.replace(controls, '');
    if (text === '') continue;
    const classes: string[] = [];
    const colour = colourClass[entry.fg ?? ''];
    if (colour) classes.push(colour);
    for (const d of entry.decorations ?? []) {
      const c = decorationClass[d];
      if (c && !classes.includes(c)) classes.push(c);
    }
    out.push({ text, classes: classes.join(' ') });
  }
  return out;
}

export function Motd({ motd }: { motd: string | null }) {
  if (typeof motd !== 'string' || motd.trim() === '')
    return <p class="motd motd-empty">No message of the day</p>;
  return (
    <p class="motd">
      {motdPieces(motd).map((p, i) => (p.classes ? <span key={i} class={p.classes}>{p.text}</span> : p.text))}
    </p>
  );
}
