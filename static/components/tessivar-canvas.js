// <tessivar-canvas>: the mark-up surface of the overlay. The capture is the background; the user's
// mark-up is an ordered list of plain objects drawn on four stacked bitmap layers (background,
// drawing, preview, overlay). Only the background and drawing layers ever reach an export.

const LAYERS = ['background', 'drawing', 'preview', 'overlay'];
const HIT_TOLERANCE = 8;
const ORANGE = '#f97316';
const CYAN = '#22d3ee';
const FONT_FAMILY = 'Inter, system-ui, sans-serif';
const EMOJI_FAMILY = '"Apple Color Emoji", "Segoe UI Emoji", "Noto Color Emoji", "Twemoji Mozilla", sans-serif';
const LINE_HEIGHT = 1.4;
const HANDLE_CURSORS = {
  nw: 'nw-resize', n: 'n-resize', ne: 'ne-resize', e: 'e-resize',
  se: 'se-resize', s: 's-resize', sw: 'sw-resize', w: 'w-resize',
};
const SHAPE_TOOLS = new Set(['rectangle', 'rectangle-filled', 'circle', 'circle-filled', 'line', 'arrow']);
const INPUT_COOLDOWN_MS = 300;
const COMMENT_MAX_WIDTH = 480;
const COMMENT_MAX_HEIGHT = 240;
const COMMENT_DEFAULT_HEIGHT = 60;
const COMMENT_MIN_AREA = 5000;
const SIDES = ['top', 'bottom', 'left', 'right'];
const NO_ROOM = 'No area remaining for text area. Please choose a smaller focus area, or use another tool.';
const TEXT_TOOLS = new Set(['text', 'text-filled']);
const BLUR_COVER = '#6e7681';

// Font size of typed text for a pen size.
export const textSizeFor = (penSize) => Math.max(penSize * 4, 16);

// A page-wide counter: every created object gets the next id.
let nextObjectId = 1;

export function createObject(type, fields = {}) {
  const { color, lineWidth, ...rest } = fields;
  return { id: nextObjectId++, type, color: color ?? ORANGE, lineWidth: lineWidth ?? 4, ...rest };
}

// ---- colours -------------------------------------------------------------------------------

let colourProbe = null;
export function rgbOf(color) {
  const text = String(color ?? '');
  if (text.startsWith('hsl')) {
    colourProbe ??= document.createElement('canvas').getContext('2d', { willReadFrequently: true });
    colourProbe.canvas.width = colourProbe.canvas.height = 1;
    colourProbe.clearRect(0, 0, 1, 1);
    colourProbe.fillStyle = text;
    colourProbe.fillRect(0, 0, 1, 1);
    const [r, g, b] = colourProbe.getImageData(0, 0, 1, 1).data;
    return [r, g, b];
  }
  if (text.startsWith('#')) {
    const hex = text.slice(1, 7);
    return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16) || 0);
  }
  return [249, 115, 22];
}

function tinted(color, alpha = 0.28) {
  const [r, g, b] = rgbOf(color);
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

// Emoji size from a pen size: 1..4 spans 12..32 px, 4..24 spans 32..240 px.
export function emojiSizeFor(penSize) {
  let s = typeof penSize === 'number' && penSize > 0 ? penSize : 4;
  s = Math.min(24, Math.max(1, s));
  return s <= 4 ? Math.round(12 + ((s - 1) / 3) * 20) : Math.round(32 + ((s - 4) / 20) * 208);
}

// ---- geometry ------------------------------------------------------------------------------

const norm = (x, y, w, h) => ({
  x: w < 0 ? x + w : x,
  y: h < 0 ? y + h : y,
  width: Math.abs(w),
  height: Math.abs(h),
});

const inside = (px, py, r) => {
  const n = norm(r.x, r.y, r.width, r.height);
  return px >= n.x && px <= n.x + n.width && py >= n.y && py <= n.y + n.height;
};

function segmentDistance(px, py, x1, y1, x2, y2) {
  const dx = x2 - x1;
  const dy = y2 - y1;
  const len2 = dx * dx + dy * dy;
  if (len2 === 0) return Math.hypot(px - x1, py - y1);
  const t = Math.max(0, Math.min(1, ((px - x1) * dx + (py - y1) * dy) / len2));
  return Math.hypot(px - (x1 + t * dx), py - (y1 + t * dy));
}

function union(boxes) {
  if (!boxes.length) return { x: 0, y: 0, width: 0, height: 0 };
  let x1 = Infinity, y1 = Infinity, x2 = -Infinity, y2 = -Infinity;
  for (const b of boxes) {
    x1 = Math.min(x1, b.x);
    y1 = Math.min(y1, b.y);
    x2 = Math.max(x2, b.x + b.width);
    y2 = Math.max(y2, b.y + b.height);
  }
  return { x: x1, y: y1, width: x2 - x1, height: y2 - y1 };
}

function textBox(o) {
  const padX = o.background ? 8 : 2;
  const padY = o.background ? 6 : 2;
  return { x: o.x - padX, y: o.y - padY, width: (o.measuredWidth ?? 0) + 2 * padX, height: (o.measuredHeight ?? 0) + 2 * padY };
}

const emojiSize = (o) => o.fontSize || emojiSizeFor(o.lineWidth);

export function boundingBox(o) {
  const pad = (o.lineWidth || 4) / 2 + 2;
  switch (o.type) {
    case 'pencil':
    case 'brush': {
      const pts = o.points || [];
      if (!pts.length) return { x: 0, y: 0, width: 0, height: 0 };
      const xs = pts.map((p) => p.x);
      const ys = pts.map((p) => p.y);
      const x = Math.min(...xs) - pad;
      const y = Math.min(...ys) - pad;
      return { x, y, width: Math.max(...xs) + pad - x, height: Math.max(...ys) + pad - y };
    }
    case 'line':
    case 'arrow': {
      const x = Math.min(o.x1, o.x2) - pad;
      const y = Math.min(o.y1, o.y2) - pad;
      return { x, y, width: Math.max(o.x1, o.x2) + pad - x, height: Math.max(o.y1, o.y2) + pad - y };
    }
    case 'rectangle':
    case 'rectangle-filled':
      return { x: o.x - pad, y: o.y - pad, width: o.width + 2 * pad, height: o.height + 2 * pad };
    case 'circle':
    case 'circle-filled':
      return {
        x: o.centerX - o.radiusX - pad,
        y: o.centerY - o.radiusY - pad,
        width: 2 * o.radiusX + 2 * pad,
        height: 2 * o.radiusY + 2 * pad,
      };
    case 'text':
      return textBox(o);
    case 'emoji': {
      const s = emojiSize(o);
      const p = Math.max(4, 0.12 * s);
      return { x: o.x - s / 2 - p, y: o.y - s / 2 - p, width: s + 2 * p, height: s + 2 * p };
    }
    case 'blur':
      return { x: o.x, y: o.y, width: o.width, height: o.height };
    case 'bubble':
      return { x: o.textX, y: o.textY, width: o.textWidth, height: o.textHeight };
    case 'comment': {
      const b = union([
        norm(o.focusX, o.focusY, o.focusWidth, o.focusHeight),
        norm(o.commentX, o.commentY, o.commentWidth, o.commentHeight),
      ]);
      return { x: b.x - pad, y: b.y - pad, width: b.width + 2 * pad, height: b.height + 2 * pad };
    }
    default:
      return { x: 0, y: 0, width: 0, height: 0 };
  }
}

export function hitTest(o, px, py, t = HIT_TOLERANCE) {
  const reach = t + (o.lineWidth || 0) / 2;
  switch (o.type) {
    case 'pencil':
    case 'brush': {
      const pts = o.points || [];
      for (let i = 1; i < pts.length; i++) {
        if (segmentDistance(px, py, pts[i - 1].x, pts[i - 1].y, pts[i].x, pts[i].y) < reach) return true;
      }
      return false;
    }
    case 'line':
    case 'arrow':
      return segmentDistance(px, py, o.x1, o.y1, o.x2, o.y2) < reach;
    case 'rectangle':
    case 'rectangle-filled': {
      const r = norm(o.x, o.y, o.width, o.height);
      if (inside(px, py, r)) return true;
      const x1 = r.x, y1 = r.y, x2 = r.x + r.width, y2 = r.y + r.height;
      const nearH = px >= x1 - reach && px <= x2 + reach && (Math.abs(py - y1) <= reach || Math.abs(py - y2) <= reach);
      const nearV = py >= y1 - reach && py <= y2 + reach && (Math.abs(px - x1) <= reach || Math.abs(px - x2) <= reach);
      return nearH || nearV;
    }
    case 'circle':
    case 'circle-filled': {
      const rx = Math.abs(o.radiusX);
      const ry = Math.abs(o.radiusY);
      if (!rx || !ry) return false;
      const d = Math.hypot((px - o.centerX) / rx, (py - o.centerY) / ry);
      return Math.abs(d - 1) < reach / Math.min(rx, ry) || d < 1;
    }
    case 'text':
    case 'emoji':
      return inside(px, py, boundingBox(o));
    case 'blur':
      return inside(px, py, o);
    case 'bubble': {
      const box = { x: o.textX, y: o.textY, width: o.textWidth, height: o.textHeight };
      if (inside(px, py, box)) return true;
      const n = norm(box.x, box.y, box.width, box.height);
      return segmentDistance(px, py, o.targetX, o.targetY, n.x + n.width / 2, n.y + n.height / 2) < t;
    }
    case 'comment':
      return (
        inside(px, py, { x: o.focusX, y: o.focusY, width: o.focusWidth, height: o.focusHeight }) ||
        inside(px, py, { x: o.commentX, y: o.commentY, width: o.commentWidth, height: o.commentHeight })
      );
    default:
      return false;
  }
}

export function handlesOf(b) {
  const { x, y, width: w, height: h } = b;
  return [
    ['nw', x, y], ['n', x + w / 2, y], ['ne', x + w, y], ['e', x + w, y + h / 2],
    ['se', x + w, y + h], ['s', x + w / 2, y + h], ['sw', x, y + h], ['w', x, y + h / 2],
  ].map(([id, hx, hy]) => ({ id, x: hx, y: hy, cursor: HANDLE_CURSORS[id] }));
}

const handleAt = (b, px, py) => handlesOf(b).find((h) => Math.abs(px - h.x) < 6 && Math.abs(py - h.y) < 6) || null;
const moveHandleOf = (b) => ({ x: b.x + 16.8, y: b.y - 1.4 });
const onMoveHandle = (b, px, py) => {
  const m = moveHandleOf(b);
  return Math.abs(px - m.x) < 9 && Math.abs(py - m.y) < 9;
};

// A box with the handle's edges moved by (dx, dy).
function movedBox(orig, handle, dx, dy) {
  let { x, y, width, height } = orig;
  if (handle.includes('w')) {
    x += dx;
    width -= dx;
  }
  if (handle.includes('e')) width += dx;
  if (handle.includes('n')) {
    y += dy;
    height -= dy;
  }
  if (handle.includes('s')) height += dy;
  return { x, y, width, height };
}

// ---- text wrapping -------------------------------------------------------------------------

let measureCtx = null;
function measurer(fontSize) {
  measureCtx ??= document.createElement('canvas').getContext('2d');
  measureCtx.font = `${fontSize}px ${FONT_FAMILY}`;
  return measureCtx;
}

// Greedy word wrap at `maxWidth`: explicit line breaks are kept, an empty paragraph is an empty
// line, and a word that would overflow starts a new line unless the line is empty (a long word is
// never broken).
export function wrapText(text, maxWidth, fontSize) {
  const ctx = measurer(fontSize);
  const lines = [];
  for (const paragraph of String(text ?? '').split('\n')) {
    let line = '';
    for (const word of paragraph.split(' ')) {
      const candidate = line ? `${line} ${word}` : word;
      if (!line || ctx.measureText(candidate).width <= maxWidth) line = candidate;
      else {
        lines.push(line);
        line = word;
      }
    }
    lines.push(line);
  }
  return lines;
}

const widest = (lines, fontSize) => {
  const ctx = measurer(fontSize);
  return Math.max(0, ...lines.map((l) => ctx.measureText(l).width));
};

// The largest font size in lo..hi (by `steps` halvings) whose wrapped text fits `fits`.
function fitFontSize(text, wrapWidth, lo, hi, steps, fits) {
  let best = lo;
  for (let i = 0; i < steps; i++) {
    const mid = (lo + hi) / 2;
    const lines = wrapText(text, wrapWidth, mid);
    if (fits(lines, mid)) {
      best = mid;
      lo = mid;
    } else hi = mid;
  }
  return best;
}

// BEGIN EMOJI TABLE (written by scripts/make-emoji-table.py)
const EMOJI_TABLE = [
  ["😀", "grinning face"],
  ["😃", "smiling face with open mouth"],
  ["😄", "smiling face with open mouth and smiling eyes"],
  ["😁", "grinning face with smiling eyes"],
  ["😆", "smiling face with open mouth and tightly closed eyes"],
  ["😅", "smiling face with open mouth and cold sweat"],
  ["🤣", "rolling on the floor laughing"],
  ["😂", "face with tears of joy"],
  ["🙂", "slightly smiling face"],
  ["🙃", "upside down face"],
  ["😉", "winking face"],
  ["😊", "smiling face with smiling eyes"],
  ["😇", "smiling face with halo"],
  ["🥰", "smiling face with smiling eyes and three hearts"],
  ["😍", "smiling face with heart shaped eyes"],
  ["🤩", "grinning face with star eyes"],
  ["😘", "face throwing a kiss"],
  ["😗", "kissing face"],
  ["😚", "kissing face with closed eyes"],
  ["😙", "kissing face with smiling eyes"],
  ["🥲", "smiling face with tear"],
  ["😋", "face savouring delicious food"],
  ["😛", "face with stuck out tongue"],
  ["😜", "face with stuck out tongue and winking eye"],
  ["🤪", "grinning face with one large and one small eye"],
  ["😝", "face with stuck out tongue and tightly closed eyes"],
  ["🤑", "money mouth face"],
  ["🤗", "hugging face"],
  ["🤭", "smiling face with smiling eyes and hand covering mouth"],
  ["🫢", "face with open eyes and hand over mouth"],
  ["🫣", "face with peeking eye"],
  ["🤫", "face with finger covering closed lips"],
  ["🤔", "thinking face"],
  ["🫡", "saluting face"],
  ["🤐", "zipper mouth face"],
  ["🤨", "face with one eyebrow raised"],
  ["😐", "neutral face"],
  ["😑", "expressionless face"],
  ["😶", "face without mouth"],
  ["🫥", "dotted line face"],
  ["😏", "smirking face"],
  ["😒", "unamused face"],
  ["🙄", "face with rolling eyes"],
  ["😬", "grimacing face"],
  ["😮\u200d💨", "face with open mouth dash symbol"],
  ["🤥", "lying face"],
  ["😌", "relieved face"],
  ["😔", "pensive face"],
  ["😪", "sleepy face"],
  ["🤤", "drooling face"],
  ["😴", "sleeping face"],
  ["😷", "face with medical mask"],
  ["🤒", "face with thermometer"],
  ["🤕", "face with head bandage"],
  ["🤢", "nauseated face"],
  ["🤮", "face with open mouth vomiting"],
  ["🤧", "sneezing face"],
  ["🥵", "overheated face"],
  ["🥶", "freezing face"],
  ["🥴", "face with uneven eyes and wavy mouth"],
  ["😵", "dizzy face"],
  ["🤯", "shocked face with exploding head"],
  ["🤠", "face with cowboy hat"],
  ["🥳", "face with party horn and party hat"],
  ["🥸", "disguised face"],
  ["😎", "smiling face with sunglasses"],
  ["🤓", "nerd face"],
  ["🧐", "face with monocle"],
  ["😕", "confused face"],
  ["🫤", "face with diagonal mouth"],
  ["😟", "worried face"],
  ["🙁", "slightly frowning face"],
  ["☹️", "white frowning face"],
  ["😮", "face with open mouth"],
  ["😯", "hushed face"],
  ["😲", "astonished face"],
  ["😳", "flushed face"],
  ["🥺", "face with pleading eyes"],
  ["🥹", "face holding back tears"],
  ["😦", "frowning face with open mouth"],
  ["😧", "anguished face"],
  ["😨", "fearful face"],
  ["😰", "face with open mouth and cold sweat"],
  ["😥", "disappointed but relieved face"],
  ["😢", "crying face"],
  ["😭", "loudly crying face"],
  ["😱", "face screaming in fear"],
  ["😖", "confounded face"],
  ["😣", "persevering face"],
  ["😞", "disappointed face"],
  ["😓", "face with cold sweat"],
  ["😩", "weary face"],
  ["😫", "tired face"],
  ["🥱", "yawning face"],
  ["😤", "face with look of triumph"],
  ["😡", "pouting face"],
  ["😠", "angry face"],
  ["🤬", "serious face with symbols covering mouth"],
  ["😈", "smiling face with horns"],
  ["💀", "skull"],
  ["☠️", "skull and crossbones"],
  ["💩", "pile of poo"],
  ["🤡", "clown face"],
  ["👻", "ghost"],
  ["👽", "extraterrestrial alien"],
  ["🤖", "robot face"],
  ["🎃", "jack o lantern"],
  ["😺", "smiling cat face with open mouth"],
  ["😸", "grinning cat face with smiling eyes"],
  ["😹", "cat face with tears of joy"],
  ["😻", "smiling cat face with heart shaped eyes"],
  ["😼", "cat face with wry smile"],
  ["😽", "kissing cat face with closed eyes"],
  ["🙀", "weary cat face"],
  ["😿", "crying cat face"],
  ["😾", "pouting cat face"],
  ["👋", "waving hand sign"],
  ["🤚", "raised back of hand"],
  ["🖐️", "raised hand with fingers splayed"],
  ["✋", "raised hand"],
  ["🖖", "raised hand with part between middle and ring fingers"],
  ["🫱", "rightwards hand"],
  ["🫲", "leftwards hand"],
  ["🫳", "palm down hand"],
  ["🫴", "palm up hand"],
  ["👌", "ok hand sign"],
  ["🤌", "pinched fingers"],
  ["🤏", "pinching hand"],
  ["✌️", "victory hand"],
  ["🤞", "hand with index and middle fingers crossed"],
  ["🫰", "hand with index finger and thumb crossed"],
  ["🤟", "i love you hand sign"],
  ["🤘", "sign of the horns"],
  ["🤙", "call me hand"],
  ["👈", "white left pointing backhand index"],
  ["👉", "white right pointing backhand index"],
  ["👆", "white up pointing backhand index"],
  ["👇", "white down pointing backhand index"],
  ["☝️", "white up pointing index"],
  ["👍", "thumbs up sign"],
  ["👎", "thumbs down sign"],
  ["✊", "raised fist"],
  ["👊", "fisted hand sign"],
  ["🤛", "left facing fist"],
  ["🤜", "right facing fist"],
  ["👏", "clapping hands sign"],
  ["🙌", "person raising both hands in celebration"],
  ["🫶", "heart hands"],
  ["🤲", "palms up together"],
  ["🤝", "handshake"],
  ["🙏", "person with folded hands"],
  ["✍️", "writing hand"],
  ["💪", "flexed biceps"],
  ["🧠", "brain"],
  ["👀", "eyes"],
  ["👁️", "eye"],
  ["🫦", "biting lip"],
  ["👄", "mouth"],
  ["👶", "baby"],
  ["🧒", "child"],
  ["👦", "boy"],
  ["👧", "girl"],
  ["🧑", "adult"],
  ["👨", "man"],
  ["👩", "woman"],
  ["🧔", "bearded person"],
  ["👴", "older man"],
  ["👵", "older woman"],
  ["🙍", "person frowning"],
  ["🙎", "person with pouting face"],
  ["🙅", "face with no good gesture"],
  ["🙆", "face with ok gesture"],
  ["💁", "information desk person"],
  ["🙋", "happy person raising one hand"],
  ["🧏", "deaf person"],
  ["🙇", "person bowing deeply"],
  ["🤦", "face palm"],
  ["🤷", "shrug"],
  ["🧑\u200d💻", "adult personal computer"],
  ["🧑\u200d🔧", "adult wrench"],
  ["🧑\u200d🔬", "adult microscope"],
  ["🧑\u200d🎨", "adult artist palette"],
  ["🧑\u200d🚀", "adult rocket"],
  ["👮", "police officer"],
  ["🕵️", "sleuth or spy"],
  ["💂", "guardsman"],
  ["🥷", "ninja"],
  ["👷", "construction worker"],
  ["🤴", "prince"],
  ["👸", "princess"],
  ["🦸", "superhero"],
  ["🦹", "supervillain"],
  ["🧙", "mage"],
  ["🧚", "fairy"],
  ["🧛", "vampire"],
  ["🧜", "merperson"],
  ["🧞", "genie"],
  ["🧟", "zombie"],
  ["🧌", "troll"],
  ["🏃", "runner"],
  ["🚶", "pedestrian"],
  ["🧍", "standing person"],
  ["🧎", "kneeling person"],
  ["🧘", "person in lotus position"],
  ["🛌", "sleeping accommodation"],
  ["🐶", "dog face"],
  ["🐱", "cat face"],
  ["🐭", "mouse face"],
  ["🐹", "hamster face"],
  ["🐰", "rabbit face"],
  ["🦊", "fox face"],
  ["🐻", "bear face"],
  ["🐼", "panda face"],
  ["🐻\u200d❄️", "bear face snowflake"],
  ["🐨", "koala"],
  ["🐯", "tiger face"],
  ["🦁", "lion face"],
  ["🐮", "cow face"],
  ["🐷", "pig face"],
  ["🐸", "frog face"],
  ["🐵", "monkey face"],
  ["🙈", "see no evil monkey"],
  ["🙉", "hear no evil monkey"],
  ["🙊", "speak no evil monkey"],
  ["🐔", "chicken"],
  ["🐧", "penguin"],
  ["🐦", "bird"],
  ["🐤", "baby chick"],
  ["🦆", "duck"],
  ["🦅", "eagle"],
  ["🦉", "owl"],
  ["🦇", "bat"],
  ["🐺", "wolf face"],
  ["🐗", "boar"],
  ["🐴", "horse face"],
  ["🦄", "unicorn face"],
  ["🐝", "honeybee"],
  ["🪱", "worm"],
  ["🐛", "bug"],
  ["🦋", "butterfly"],
  ["🐌", "snail"],
  ["🐞", "lady beetle"],
  ["🐜", "ant"],
  ["🪰", "fly"],
  ["🪲", "beetle"],
  ["🪳", "cockroach"],
  ["🦟", "mosquito"],
  ["🦗", "cricket"],
  ["🕷️", "spider"],
  ["🕸️", "spider web"],
  ["🦂", "scorpion"],
  ["🐢", "turtle"],
  ["🐍", "snake"],
  ["🦎", "lizard"],
  ["🦖", "t rex"],
  ["🦕", "sauropod"],
  ["🐙", "octopus"],
  ["🦑", "squid"],
  ["🦐", "shrimp"],
  ["🦞", "lobster"],
  ["🦀", "crab"],
  ["🐡", "blowfish"],
  ["🐠", "tropical fish"],
  ["🐟", "fish"],
  ["🐬", "dolphin"],
  ["🐳", "spouting whale"],
  ["🐋", "whale"],
  ["🦈", "shark"],
  ["🐊", "crocodile"],
  ["🐅", "tiger"],
  ["🐆", "leopard"],
  ["🦓", "zebra face"],
  ["🦍", "gorilla"],
  ["🦧", "orangutan"],
  ["🦣", "mammoth"],
  ["🐘", "elephant"],
  ["🦛", "hippopotamus"],
  ["🦏", "rhinoceros"],
  ["🐪", "dromedary camel"],
  ["🦒", "giraffe face"],
  ["🦘", "kangaroo"],
  ["🦬", "bison"],
  ["🐂", "ox"],
  ["🐄", "cow"],
  ["🐎", "horse"],
  ["🐖", "pig"],
  ["🐏", "ram"],
  ["🐑", "sheep"],
  ["🦙", "llama"],
  ["🐐", "goat"],
  ["🦌", "deer"],
  ["🐕", "dog"],
  ["🐈", "cat"],
  ["🪶", "feather"],
  ["🐓", "rooster"],
  ["🦃", "turkey"],
  ["🦤", "dodo"],
  ["🦢", "swan"],
  ["🦩", "flamingo"],
  ["🕊️", "dove of peace"],
  ["🐇", "rabbit"],
  ["🦝", "raccoon"],
  ["🦨", "skunk"],
  ["🦡", "badger"],
  ["🦫", "beaver"],
  ["🦦", "otter"],
  ["🦥", "sloth"],
  ["🐁", "mouse"],
  ["🐿️", "chipmunk"],
  ["🌵", "cactus"],
  ["🎄", "christmas tree"],
  ["🌲", "evergreen tree"],
  ["🌳", "deciduous tree"],
  ["🌴", "palm tree"],
  ["🪵", "wood"],
  ["🌱", "seedling"],
  ["🌿", "herb"],
  ["☘️", "shamrock"],
  ["🍀", "four leaf clover"],
  ["🎍", "pine decoration"],
  ["🪴", "potted plant"],
  ["🎋", "tanabata tree"],
  ["🍃", "leaf fluttering in wind"],
  ["🍂", "fallen leaf"],
  ["🍁", "maple leaf"],
  ["🍄", "mushroom"],
  ["🐚", "spiral shell"],
  ["🪨", "rock"],
  ["🌾", "ear of rice"],
  ["💐", "bouquet"],
  ["🌷", "tulip"],
  ["🌹", "rose"],
  ["🥀", "wilted flower"],
  ["🌺", "hibiscus"],
  ["🌸", "cherry blossom"],
  ["🌼", "blossom"],
  ["🌻", "sunflower"],
  ["🌞", "sun with face"],
  ["🌝", "full moon with face"],
  ["🌛", "first quarter moon with face"],
  ["🌜", "last quarter moon with face"],
  ["🌚", "new moon with face"],
  ["🌕", "full moon symbol"],
  ["🌖", "waning gibbous moon symbol"],
  ["🌗", "last quarter moon symbol"],
  ["🌘", "waning crescent moon symbol"],
  ["🌑", "new moon symbol"],
  ["🌒", "waxing crescent moon symbol"],
  ["🌓", "first quarter moon symbol"],
  ["🌔", "waxing gibbous moon symbol"],
  ["🌙", "crescent moon"],
  ["🌎", "earth globe americas"],
  ["🪐", "ringed planet"],
  ["💫", "dizzy symbol"],
  ["⭐", "white medium star"],
  ["🌟", "glowing star"],
  ["✨", "sparkles"],
  ["⚡", "high voltage sign"],
  ["🔥", "fire"],
  ["💥", "collision symbol"],
  ["☄️", "comet"],
  ["☀️", "black sun with rays"],
  ["🌤️", "white sun with small cloud"],
  ["⛅", "sun behind cloud"],
  ["🌧️", "cloud with rain"],
  ["⛈️", "thunder cloud and rain"],
  ["🌩️", "cloud with lightning"],
  ["❄️", "snowflake"],
  ["☃️", "snowman"],
  ["💧", "droplet"],
  ["🌊", "water wave"],
  ["🍏", "green apple"],
  ["🍎", "red apple"],
  ["🍐", "pear"],
  ["🍊", "tangerine"],
  ["🍋", "lemon"],
  ["🍌", "banana"],
  ["🍉", "watermelon"],
  ["🍇", "grapes"],
  ["🍓", "strawberry"],
  ["🫐", "blueberries"],
  ["🍈", "melon"],
  ["🍒", "cherries"],
  ["🍑", "peach"],
  ["🥭", "mango"],
  ["🍍", "pineapple"],
  ["🥥", "coconut"],
  ["🥝", "kiwifruit"],
  ["🍅", "tomato"],
  ["🥑", "avocado"],
  ["🍆", "aubergine"],
  ["🥔", "potato"],
  ["🥕", "carrot"],
  ["🌽", "ear of maize"],
  ["🌶️", "hot pepper"],
  ["🫑", "bell pepper"],
  ["🥒", "cucumber"],
  ["🥬", "leafy green"],
  ["🥦", "broccoli"],
  ["🧄", "garlic"],
  ["🧅", "onion"],
  ["🥜", "peanuts"],
  ["🫘", "beans"],
  ["🌰", "chestnut"],
  ["🍞", "bread"],
  ["🥐", "croissant"],
  ["🥖", "baguette bread"],
  ["🥨", "pretzel"],
  ["🥯", "bagel"],
  ["🥞", "pancakes"],
  ["🧇", "waffle"],
  ["🧀", "cheese wedge"],
  ["🍖", "meat on bone"],
  ["🍗", "poultry leg"],
  ["🥩", "cut of meat"],
  ["🥓", "bacon"],
  ["🍔", "hamburger"],
  ["🍟", "french fries"],
  ["🍕", "slice of pizza"],
  ["🌭", "hot dog"],
  ["🥪", "sandwich"],
  ["🌮", "taco"],
  ["🌯", "burrito"],
  ["🫔", "tamale"],
  ["🥙", "stuffed flatbread"],
  ["🧆", "falafel"],
  ["🥚", "egg"],
  ["🍳", "cooking"],
  ["🥘", "shallow pan of food"],
  ["🍲", "pot of food"],
  ["🫕", "fondue"],
  ["🥗", "green salad"],
  ["🍿", "popcorn"],
  ["🧈", "butter"],
  ["🧂", "salt shaker"],
  ["🥫", "canned food"],
  ["🍱", "bento box"],
  ["🍘", "rice cracker"],
  ["🍙", "rice ball"],
  ["🍚", "cooked rice"],
  ["🍛", "curry and rice"],
  ["🍜", "steaming bowl"],
  ["🍝", "spaghetti"],
  ["🍠", "roasted sweet potato"],
  ["🍢", "oden"],
  ["🍣", "sushi"],
  ["🍤", "fried shrimp"],
  ["🍥", "fish cake with swirl design"],
  ["🥮", "moon cake"],
  ["🍡", "dango"],
  ["🥟", "dumpling"],
  ["🥠", "fortune cookie"],
  ["🥡", "takeout box"],
  ["🦪", "oyster"],
  ["🍦", "soft ice cream"],
  ["🍧", "shaved ice"],
  ["🍨", "ice cream"],
  ["🍩", "doughnut"],
  ["🍪", "cookie"],
  ["🎂", "birthday cake"],
  ["🍰", "shortcake"],
  ["🧁", "cupcake"],
  ["🥧", "pie"],
  ["🍫", "chocolate bar"],
  ["🍬", "candy"],
  ["🍭", "lollipop"],
  ["🍮", "custard"],
  ["🍯", "honey pot"],
  ["🍼", "baby bottle"],
  ["☕", "hot beverage"],
  ["🫖", "teapot"],
  ["🍵", "teacup without handle"],
  ["🍶", "sake bottle and cup"],
  ["🍺", "beer mug"],
  ["🍻", "clinking beer mugs"],
  ["🥂", "clinking glasses"],
  ["🍷", "wine glass"],
  ["🥃", "tumbler glass"],
  ["🍸", "cocktail glass"],
  ["🍹", "tropical drink"],
  ["🧉", "mate drink"],
  ["🧊", "ice cube"],
  ["🥢", "chopsticks"],
  ["🍽️", "fork and knife with plate"],
  ["🍴", "fork and knife"],
  ["🥄", "spoon"],
  ["🔪", "hocho"],
  ["🏠", "house building"],
  ["🏡", "house with garden"],
  ["🏢", "office building"],
  ["🏬", "department store"],
  ["🏪", "convenience store"],
  ["🏫", "school"],
  ["🏥", "hospital"],
  ["🏦", "bank"],
  ["🏨", "hotel"],
  ["🏭", "factory"],
  ["🏛️", "classical building"],
  ["⛪", "church"],
  ["🕌", "mosque"],
  ["🕍", "synagogue"],
  ["⛩️", "shinto shrine"],
  ["🕋", "kaaba"],
  ["⛲", "fountain"],
  ["⛺", "tent"],
  ["🌁", "foggy"],
  ["🌃", "night with stars"],
  ["🌄", "sunrise over mountains"],
  ["🌅", "sunrise"],
  ["🌆", "cityscape at dusk"],
  ["🌇", "sunset over buildings"],
  ["🌉", "bridge at night"],
  ["♨️", "hot springs"],
  ["🎠", "carousel horse"],
  ["🎡", "ferris wheel"],
  ["🎢", "roller coaster"],
  ["💈", "barber pole"],
  ["🎪", "circus tent"],
  ["🚂", "steam locomotive"],
  ["🚃", "railway car"],
  ["🚄", "high speed train"],
  ["🚅", "high speed train with bullet nose"],
  ["🚆", "train"],
  ["🚇", "metro"],
  ["🚈", "light rail"],
  ["🚉", "station"],
  ["🚊", "tram"],
  ["🚝", "monorail"],
  ["🚞", "mountain railway"],
  ["🚋", "tram car"],
  ["🚌", "bus"],
  ["🚍", "oncoming bus"],
  ["🚎", "trolleybus"],
  ["🚐", "minibus"],
  ["🚑", "ambulance"],
  ["🚒", "fire engine"],
  ["🚓", "police car"],
  ["🚕", "taxi"],
  ["🚗", "automobile"],
  ["🚙", "recreational vehicle"],
  ["🛻", "pickup truck"],
  ["🚚", "delivery truck"],
  ["🚛", "articulated lorry"],
  ["🚜", "tractor"],
  ["🏎️", "racing car"],
  ["🏍️", "racing motorcycle"],
  ["🛵", "motor scooter"],
  ["🚲", "bicycle"],
  ["🛴", "scooter"],
  ["🛹", "skateboard"],
  ["🛼", "roller skate"],
  ["✈️", "airplane"],
  ["🛫", "airplane departure"],
  ["🛬", "airplane arriving"],
  ["🪂", "parachute"],
  ["💺", "seat"],
  ["🚁", "helicopter"],
  ["🚟", "suspension railway"],
  ["🚠", "mountain cableway"],
  ["🚡", "aerial tramway"],
  ["🛰️", "satellite"],
  ["🚀", "rocket"],
  ["🛸", "flying saucer"],
  ["🛶", "canoe"],
  ["⛵", "sailboat"],
  ["🚤", "speedboat"],
  ["🛥️", "motor boat"],
  ["🛳️", "passenger ship"],
  ["⛴️", "ferry"],
  ["🚢", "ship"],
  ["⚓", "anchor"],
  ["⛽", "fuel pump"],
  ["🚧", "construction sign"],
  ["🚦", "vertical traffic light"],
  ["🚥", "horizontal traffic light"],
  ["🚏", "bus stop"],
  ["🗺️", "world map"],
  ["🗿", "moyai"],
  ["🗽", "statue of liberty"],
  ["🗼", "tokyo tower"],
  ["🏰", "european castle"],
  ["🏯", "japanese castle"],
  ["🏟️", "stadium"],
  ["🎉", "party popper"],
  ["🎊", "confetti ball"],
  ["🎈", "balloon"],
  ["🎁", "wrapped present"],
  ["🎀", "ribbon"],
  ["🎗️", "reminder ribbon"],
  ["🎟️", "admission tickets"],
  ["🎫", "ticket"],
  ["🏆", "trophy"],
  ["🥇", "first place medal"],
  ["🥈", "second place medal"],
  ["🥉", "third place medal"],
  ["⚽", "soccer ball"],
  ["🏀", "basketball and hoop"],
  ["🏈", "american football"],
  ["⚾", "baseball"],
  ["🥎", "softball"],
  ["🎾", "tennis racquet and ball"],
  ["🏐", "volleyball"],
  ["🏉", "rugby football"],
  ["🎱", "billiards"],
  ["🏓", "table tennis paddle and ball"],
  ["🏸", "badminton racquet and shuttlecock"],
  ["🥅", "goal net"],
  ["🏒", "ice hockey stick and puck"],
  ["🏑", "field hockey stick and ball"],
  ["🥍", "lacrosse stick and ball"],
  ["🏏", "cricket bat and ball"],
  ["🥊", "boxing glove"],
  ["🥋", "martial arts uniform"],
  ["🎯", "direct hit"],
  ["🎮", "video game"],
  ["🕹️", "joystick"],
  ["🎲", "game die"],
  ["🧩", "jigsaw puzzle piece"],
  ["🎭", "performing arts"],
  ["🎨", "artist palette"],
  ["🧵", "spool of thread"],
  ["🧶", "ball of yarn"],
  ["🎼", "musical score"],
  ["🎤", "microphone"],
  ["🎧", "headphone"],
  ["🎷", "saxophone"],
  ["🎸", "guitar"],
  ["🎹", "musical keyboard"],
  ["🎺", "trumpet"],
  ["🎻", "violin"],
  ["🥁", "drum with drumsticks"],
  ["📱", "mobile phone"],
  ["💻", "personal computer"],
  ["🖥️", "desktop computer"],
  ["⌨️", "keyboard"],
  ["🖱️", "three button mouse"],
  ["🖨️", "printer"],
  ["📷", "camera"],
  ["📸", "camera with flash"],
  ["📹", "video camera"],
  ["🎥", "movie camera"],
  ["📽️", "film projector"],
  ["🎞️", "film frames"],
  ["📞", "telephone receiver"],
  ["☎️", "black telephone"],
  ["📺", "television"],
  ["📻", "radio"],
  ["🎙️", "studio microphone"],
  ["⏰", "alarm clock"],
  ["⌚", "watch"],
  ["⏱️", "stopwatch"],
  ["⏲️", "timer clock"],
  ["🕰️", "mantelpiece clock"],
  ["💡", "electric light bulb"],
  ["🔦", "electric torch"],
  ["🕯️", "candle"],
  ["🧯", "fire extinguisher"],
  ["💸", "money with wings"],
  ["💵", "banknote with dollar sign"],
  ["💰", "money bag"],
  ["💳", "credit card"],
  ["🧾", "receipt"],
  ["✉️", "envelope"],
  ["📧", "e mail symbol"],
  ["📩", "envelope with downwards arrow above"],
  ["📤", "outbox tray"],
  ["📥", "inbox tray"],
  ["📦", "package"],
  ["📝", "memo"],
  ["📋", "clipboard"],
  ["📁", "file folder"],
  ["📂", "open file folder"],
  ["📌", "pushpin"],
  ["📍", "round pushpin"],
  ["📎", "paperclip"],
  ["✂️", "black scissors"],
  ["🔒", "lock"],
  ["🔓", "open lock"],
  ["🔑", "key"],
  ["🔨", "hammer"],
  ["🪓", "axe"],
  ["⛏️", "pick"],
  ["⚒️", "hammer and pick"],
  ["🛠️", "hammer and wrench"],
  ["🗡️", "dagger knife"],
  ["⚔️", "crossed swords"],
  ["🔫", "pistol"],
  ["🛡️", "shield"],
  ["🔧", "wrench"],
  ["🪛", "screwdriver"],
  ["🔩", "nut and bolt"],
  ["⚙️", "gear"],
  ["🧰", "toolbox"],
  ["🧲", "magnet"],
  ["⚖️", "scales"],
  ["🔗", "link symbol"],
  ["⛓️", "chains"],
  ["🧪", "test tube"],
  ["🔬", "microscope"],
  ["🔭", "telescope"],
  ["📡", "satellite antenna"],
  ["💊", "pill"],
  ["🩹", "adhesive bandage"],
  ["🩺", "stethoscope"],
  ["❤️", "heavy black heart"],
  ["🧡", "orange heart"],
  ["💛", "yellow heart"],
  ["💚", "green heart"],
  ["💙", "blue heart"],
  ["💜", "purple heart"],
  ["🖤", "black heart"],
  ["🤍", "white heart"],
  ["🤎", "brown heart"],
  ["💔", "broken heart"],
  ["❣️", "heavy heart exclamation mark ornament"],
  ["💕", "two hearts"],
  ["💞", "revolving hearts"],
  ["💓", "beating heart"],
  ["💗", "growing heart"],
  ["💖", "sparkling heart"],
  ["💘", "heart with arrow"],
  ["💝", "heart with ribbon"],
  ["💟", "heart decoration"],
  ["✅", "white heavy check mark"],
  ["✔️", "heavy check mark"],
  ["☑️", "ballot box with check"],
  ["❌", "cross mark"],
  ["✖️", "heavy multiplication x"],
  ["❎", "negative squared cross mark"],
  ["➕", "heavy plus sign"],
  ["➖", "heavy minus sign"],
  ["➗", "heavy division sign"],
  ["‼️", "double exclamation mark"],
  ["⁉️", "exclamation question mark"],
  ["❓", "black question mark ornament"],
  ["❔", "white question mark ornament"],
  ["❕", "white exclamation mark ornament"],
  ["❗", "heavy exclamation mark symbol"],
  ["⚠️", "warning sign"],
  ["🚫", "no entry sign"],
  ["⛔", "no entry"],
  ["♻️", "black universal recycling symbol"],
  ["🔰", "japanese symbol for beginner"],
  ["⬆️", "upwards black arrow"],
  ["↗️", "north east arrow"],
  ["➡️", "black rightwards arrow"],
  ["↘️", "south east arrow"],
  ["⬇️", "downwards black arrow"],
  ["↙️", "south west arrow"],
  ["⬅️", "leftwards black arrow"],
  ["↖️", "north west arrow"],
  ["↕️", "up down arrow"],
  ["↔️", "left right arrow"],
  ["↩️", "leftwards arrow with hook"],
  ["↪️", "rightwards arrow with hook"],
  ["⤴️", "arrow pointing rightwards then curving upwards"],
  ["⤵️", "arrow pointing rightwards then curving downwards"],
  ["🔃", "clockwise downwards and upwards open circle arrows"],
  ["🔄", "anticlockwise downwards and upwards open circle arrows"],
  ["▶️", "black right pointing triangle"],
  ["⏸️", "double vertical bar"],
  ["⏹️", "black square for stop"],
  ["⏺️", "black circle for record"],
  ["⏭️", "black right pointing double triangle with vertical bar"],
  ["⏮️", "black left pointing double triangle with vertical bar"],
  ["⏩", "black right pointing double triangle"],
  ["⏪", "black left pointing double triangle"],
  ["🔴", "large red circle"],
  ["🟠", "large orange circle"],
  ["🟡", "large yellow circle"],
  ["🟢", "large green circle"],
  ["🔵", "large blue circle"],
  ["🟣", "large purple circle"],
  ["⚫", "medium black circle"],
  ["⚪", "medium white circle"],
  ["🟥", "large red square"],
  ["🟧", "large orange square"],
  ["🟨", "large yellow square"],
  ["🟩", "large green square"],
  ["🟦", "large blue square"],
  ["🟪", "large purple square"],
  ["⬛", "black large square"],
  ["⬜", "white large square"],
];
// END EMOJI TABLE

// ---- emoji search --------------------------------------------------------------------------

const RECENT_KEY = 'tessivar-recent-emojis';
const RECENT_MAX = 24;
const RESULT_LIMIT = 144;
const PICKER_MARGIN = 12;

const EXTRA_BY_KEYWORD = [
  [['grinning', 'smiling', 'smile', 'laugh', 'joy'], 'happy glad cheerful grin fun funny friendly positive'],
  [['sad', 'cry', 'tear', 'worried', 'fear', 'tired', 'angry', 'confused', 'disappointed', 'anxious'], 'emotion feeling mood upset reaction expression'],
  [['love', 'heart', 'kiss'], 'romance romantic affection cute crush adore valentine'],
  [['hand', 'thumb', 'finger', 'gesture'], 'gesture signal sign indicate point vote approve reject hello stop'],
  [['person', 'man', 'woman', 'child', 'baby'], 'human people user avatar profile someone body'],
  [['dog', 'cat', 'bird', 'fish', 'horse', 'cow', 'tiger', 'lion', 'bear', 'pig'], 'pet animal wildlife cute nature mascot'],
  [['tree', 'plant', 'flower', 'leaf', 'moon', 'sun', 'star', 'cloud', 'water', 'fire', 'snow'], 'nature outdoors weather environment season sky'],
  [['food', 'bread', 'fruit', 'cake', 'pizza', 'burger', 'rice', 'sushi', 'taco'], 'eat meal snack lunch dinner breakfast restaurant tasty'],
  [['drink', 'beer', 'wine', 'coffee', 'tea', 'glass'], 'beverage cheers toast sip pub bar party celebrate'],
  [['house', 'building', 'office', 'store'], 'place location city architecture work business'],
  [['warning', 'danger', 'skull', 'knife', 'fire', 'explosion'], 'alert risk hazard caution problem issue'],
  [['star', 'sparkles', 'party', 'birthday', 'clover'], 'celebrate celebration special magic success favorite'],
];

const EXTRA_BY_EMOJI = [
  [['🧊'], 'cube cold freezing frozen water ice chill chilly cool cocktail rocks'],
  [['🥂', '🍻'], 'cheers celebrate celebration toast drinks party success congrats congratulations clink alcohol'],
  [['🍺'], 'beer drink mug pint alcohol pub bar brewery cheers'],
  [['☕'], 'coffee caffeine morning mug hot drink beverage espresso latte'],
  [['🔥'], 'hot lit flame burn fire spicy popular intense urgent'],
  [['✨'], 'sparkle shiny magic clean polish highlight new'],
  [['💥'], 'boom impact explosion crash bang collision attention'],
  [['⚡'], 'lightning electric fast speed energy power quick'],
  [['⭐', '🌟'], 'favorite rating important star bookmark highlight'],
  [['💫'], 'dizzy swirl sparkle magic wow'],
  [['✅'], 'check done complete success approved yes correct ok'],
  [['❌'], 'x no wrong error fail remove delete cancel'],
  [['👍'], 'like yes approve approved good ok agree up vote'],
  [['👎'], 'dislike no reject bad down vote disagree'],
  [['🙏'], 'please thanks thank you pray hope request gratitude'],
  [['💪'], 'strong strength flex muscle power effort win'],
  [['🧠'], 'brain smart idea think thinking mind knowledge'],
  [['👀', '👁️'], 'look see watch attention review inspect eyes'],
  [['💀', '☠️'], 'dead danger skull fatal broken fail scary'],
  [['💩'], 'poop bad mess crap bug issue'],
  [['🤖'], 'bot robot automation ai machine assistant'],
  [['🎃'], 'pumpkin halloween spooky fall autumn'],
  [['🌊'], 'wave ocean sea water surf flow'],
  [['❄️'], 'cold snow winter freezing frozen'],
  [['💧'], 'water drop wet rain liquid'],
  [['🍕'], 'pizza slice food dinner lunch cheese'],
  [['🍔'], 'burger hamburger food lunch dinner fast'],
  [['🎂', '🍰', '🧁'], 'birthday dessert sweet cake party celebrate'],
  [['🍫', '🍬', '🍭'], 'sweet candy dessert sugar treat'],
];

function extendEntry([emoji, terms]) {
  const extra = [];
  const add = (words) => {
    for (const w of words.split(' ')) if (!extra.includes(w)) extra.push(w);
  };
  const lower = terms.toLowerCase();
  for (const [keywords, words] of EXTRA_BY_KEYWORD) if (keywords.some((k) => lower.includes(k))) add(words);
  for (const [list, words] of EXTRA_BY_EMOJI) if (list.includes(emoji)) add(words);
  const expanded = `${terms} ${extra.join(' ')}`.trim();
  return { emoji, terms: expanded, search: `${emoji} ${expanded}`.toLowerCase() };
}

export const EMOJI_ENTRIES = EMOJI_TABLE.map(extendEntry);
const ENTRY_BY_EMOJI = new Map(EMOJI_ENTRIES.map((e) => [e.emoji, e]));

function fuzzyScore(token, text) {
  let position = 0;
  let run = 0;
  let score = 0;
  for (const ch of token) {
    const found = text.indexOf(ch, position);
    if (found < 0) return -1;
    run = found === position ? run + 1 : 0;
    score += 4 + 2 * run - Math.min(found - position, 8);
    position = found + ch.length;
  }
  return score;
}

export function scoreEmoji(entry, query) {
  const q = String(query ?? '').trim().toLowerCase();
  if (!q) return 0;
  let score = 0;
  const words = entry.terms.split(' ');
  for (const token of q.split(/\s+/)) {
    if (token === entry.emoji) score += 1000;
    else if (entry.search.includes(token)) {
      score += 120;
      if (words.some((w) => w.startsWith(token))) score += 40;
    } else {
      const f = fuzzyScore(token, entry.search);
      if (f === -1) return -1;
      score += f;
    }
  }
  return score;
}

export function searchEmoji(query) {
  return EMOJI_ENTRIES.map((entry) => ({ entry, score: scoreEmoji(entry, query) }))
    .filter((r) => r.score >= 0)
    .sort((a, b) => b.score - a.score || a.entry.terms.localeCompare(b.entry.terms))
    .slice(0, RESULT_LIMIT)
    .map((r) => r.entry);
}

export function loadRecentEmojis() {
  try {
    const list = JSON.parse(localStorage.getItem(RECENT_KEY));
    if (!Array.isArray(list)) return [];
    return list
      .filter((r) => r && typeof r.emoji === 'string' && typeof r.lastUsed === 'number')
      .sort((a, b) => b.lastUsed - a.lastUsed)
      .slice(0, RECENT_MAX);
  } catch {
    return [];
  }
}

// ---- blur ----------------------------------------------------------------------------------

export const blurRadius = (w, h) => Math.max(8, Math.floor(Math.min(w, h) / 8));

function makeCanvas(w, h) {
  const c = document.createElement('canvas');
  c.width = Math.max(0, Math.round(w));
  c.height = Math.max(0, Math.round(h));
  return c;
}

// A scratch canvas's PNG; its pixels are let go at once rather than whenever the page's garbage is
// collected (a full-screen canvas holds megabytes).
function pngOf(c) {
  const url = c.toDataURL('image/png');
  c.width = c.height = 0;
  return url;
}

function filterBlurWorks() {
  const c = makeCanvas(4, 4);
  const ctx = c.getContext('2d', { willReadFrequently: true });
  ctx.fillStyle = 'rgb(255, 0, 0)';
  ctx.fillRect(0, 0, 2, 2);
  const before = ctx.getImageData(3, 3, 1, 1).data[0];
  ctx.filter = 'blur(2px)';
  ctx.drawImage(c, 0, 0);
  ctx.filter = 'none';
  return ctx.getImageData(3, 3, 1, 1).data[0] !== before;
}

// Three passes of a horizontal then vertical box blur of radius r, every channel, running sums.
export function softwareBlur(imageData, r) {
  const { width: w, height: h } = imageData;
  let src = imageData.data;
  const div = 2 * r + 1;
  const pass = (input, horizontal) => {
    const out = new Uint8ClampedArray(input.length);
    const outer = horizontal ? h : w;
    const len = horizontal ? w : h;
    const at = (line, i) => (horizontal ? (line * w + i) * 4 : (i * w + line) * 4);
    for (let line = 0; line < outer; line++) {
      for (let c = 0; c < 4; c++) {
        let sum = 0;
        for (let k = -r; k <= r; k++) sum += input[at(line, Math.min(len - 1, Math.max(0, k))) + c];
        for (let i = 0; i < len; i++) {
          out[at(line, i) + c] = Math.trunc(sum / div);
          sum += input[at(line, Math.min(len - 1, i + r + 1)) + c];
          sum -= input[at(line, Math.max(0, i - r)) + c];
        }
      }
    }
    return out;
  };
  for (let i = 0; i < 3; i++) src = pass(pass(src, true), false);
  imageData.data.set(src);
  return imageData;
}

// ---- the element ---------------------------------------------------------------------------

export class TessivarCanvas extends HTMLElement {
  // Test aid: take the software blur even where the canvas filter works.
  static forceSoftwareBlur = false;

  constructor() {
    super();
    this._tool = 'pencil';
    this._color = '#ff0000';
    this._fillColor = '#000000';
    this._lineWidth = 4;
    this.sessionArea = null;
    this.objects = [];
    this.selection = new Set();
    this.undoStack = [];
    this.redoStack = [];
    this.inputCooldown = false;
    this._clearOperation();
    this._cursor = { x: -1, y: -1 };
    this._shift = false;
    this._background = null;
    this._trackedPointer = null;
    this._lastTracked = null;
    this._idle = { timer: null, wasDown: false, presses: 0, candidate: null };
    this._poll = { running: false, frame: null };
    this._clearAnnotations();
    this._editor = null;
    this._confirm = null;
    this._reopenBackground = null;
    this.pendingEmoji = null;
    this._picker = null;
    this.recentEmojis = [];
  }

  get emojiPickerOpen() {
    return Boolean(this._picker && !this._picker.hidden);
  }

  _clearAnnotations() {
    this.commentPhase = null;
    this.pendingComment = null;
    this.commentData = null;
    this.bubblePlacement = false;
    this.bubbleBox = null;
    this.pendingBubble = null;
  }

  _clearOperation() {
    this.drawing = false;
    this.dragging = false;
    this.resizing = false;
    this.bubbleArrowDragging = null;
    this.sessionAreaMoving = false;
    this.sessionAreaResizing = null;
    this._inProgress = null;
    this._dragStart = null;
    this._originals = null;
    this._originalBox = null;
    this._handle = null;
    this._hover = null;
  }

  get operationActive() {
    return Boolean(this.drawing || this.dragging || this.resizing || this.bubbleArrowDragging ||
      this.sessionAreaMoving || this.sessionAreaResizing);
  }

  // ---- lifecycle --------------------------------------------------------------------------

  connectedCallback() {
    if (!this._layers) {
      this._layers = {};
      LAYERS.forEach((name, i) => {
        const c = document.createElement('canvas');
        c.className = `tessivar-canvas__${name}`;
        Object.assign(c.style, { position: 'absolute', left: '0', top: '0', zIndex: String(i + 1), width: '100%', height: '100%' });
        this._layers[name] = c;
        this.appendChild(c);
      });
      this._ctx = Object.fromEntries(LAYERS.map((n) => [n, this._layers[n].getContext('2d', { willReadFrequently: n === 'background' })]));
      this._wireInput();
    }
    this._resizeObserver = new ResizeObserver(() => this._resize());
    this._resizeObserver.observe(this);
    this._resize();
    this._onWindow(true);
    window.tessivarOnOverlayNativeFocus = () => this._focusRecovery();
    this.recentEmojis = loadRecentEmojis();
    // A hidden overlay has no presses to recover: the pointer poll runs only while it is shown.
    this._onVisibility ??= () => (document.visibilityState === 'visible' ? this._startIdleWatch() : this._stopIdleWatch());
    document.addEventListener('visibilitychange', this._onVisibility);
    this._onVisibility();
  }

  disconnectedCallback() {
    this._resizeObserver?.disconnect();
    this._onWindow(false);
    if (window.tessivarOnOverlayNativeFocus) delete window.tessivarOnOverlayNativeFocus;
    this._stopTracking();
    document.removeEventListener('visibilitychange', this._onVisibility);
    this._stopIdleWatch();
  }

  _resize() {
    const w = this.clientWidth;
    const h = this.clientHeight;
    for (const c of Object.values(this._layers)) {
      if (c.width !== w) c.width = w;
      if (c.height !== h) c.height = h;
    }
    this._drawBackground();
    this.redrawAll();
  }

  get width() {
    return this._layers.drawing.width;
  }

  get height() {
    return this._layers.drawing.height;
  }

  // ---- background -------------------------------------------------------------------------

  setBackgroundImage(url) {
    const img = new Image();
    img.onload = () => {
      this._background = img;
      this._drawBackground();
      this.redrawAll();
    };
    img.src = url;
  }

  // Every capture's pixels go into one bitmap, kept for the next: a fresh full-screen bitmap per
  // capture would linger until the page's garbage is collected.
  setBackgroundPixels(width, height, rgba) {
    let c = this._pixels;
    if (!c || c.width !== width || c.height !== height) {
      if (c) c.width = c.height = 0;
      c = this._pixels = makeCanvas(width, height);
    }
    const data = new ImageData(new Uint8ClampedArray(rgba.buffer ?? rgba, rgba.byteOffset ?? 0, width * height * 4), width, height);
    c.getContext('2d').putImageData(data, 0, 0);
    this._background = c;
    this._drawBackground();
    this.redrawAll();
  }

  // Drops the background. With `captureBeneath` (the shell paints the capture under the page) the
  // empty background is transparent, else the dark fill.
  clearBackground() {
    this._background = null;
    this._drawBackground();
    this.redrawAll();
  }

  _drawBackground() {
    const ctx = this._ctx.background;
    const { width: W, height: H } = ctx.canvas;
    ctx.clearRect(0, 0, W, H);
    const img = this._background;
    if (!img && this.captureBeneath) return;
    ctx.fillStyle = '#0d1117';
    ctx.fillRect(0, 0, W, H);
    const iw = img?.naturalWidth ?? img?.width;
    const ih = img?.naturalHeight ?? img?.height;
    if (!img || !iw || !ih) return;
    const scale = Math.min(W / iw, H / ih);
    const dw = iw * scale;
    const dh = ih * scale;
    ctx.drawImage(img, (W - dw) / 2, (H - dh) / 2, dw, dh);
  }

  // ---- styles -----------------------------------------------------------------------------

  get color() {
    return this._color;
  }

  set color(value) {
    this._color = value;
    if (this._editor) {
      this._editor.el.style.color = value;
      this._editor.el.style.borderColor = value;
    }
    const selected = this._selectedObjects();
    if (selected.length) {
      this._snapshot();
      for (const o of selected) o.color = value;
      this.redrawAll();
    }
  }

  get fillColor() {
    return this._fillColor;
  }

  set fillColor(value) {
    this._fillColor = value;
    if (this._editor?.background) this._editor.el.style.background = tinted(value);
    const selected = this._selectedObjects().filter(
      (o) => 'fillColor' in o || 'background' in o || o.type === 'bubble' || o.type === 'comment',
    );
    if (selected.length) {
      this._snapshot();
      for (const o of selected) o.fillColor = value;
      this.redrawAll();
    }
  }

  get lineWidth() {
    return this._lineWidth;
  }

  set lineWidth(value) {
    this._lineWidth = value;
    if (this._editor) {
      this._editor.el.style.fontSize = textSizeFor(value) + 'px';
      this._editorInput();
    }
    if (this.pendingEmoji) {
      this.pendingEmoji.lineWidth = value;
      this.pendingEmoji.fontSize = emojiSizeFor(value);
      this._drawOverlay();
    }
    const selected = this._selectedObjects();
    if (selected.length) {
      this._snapshot();
      for (const o of selected) {
        o.lineWidth = value;
        if (o.type === 'emoji') o.fontSize = emojiSizeFor(value);
      }
      this.redrawAll();
    }
  }

  get tool() {
    return this._tool;
  }

  set tool(value) {
    if (!TEXT_TOOLS.has(value)) this.commitEditor();
    if (this._tool === 'emoji' && value !== 'emoji') this.cancelEmojiPlacement();
    if (value !== 'pointer') this.selection.clear();
    this._tool = value;
    this.redrawAll();
    this._drawOverlay();
    if (value === 'emoji') requestAnimationFrame(() => this.openEmojiPicker(this._cursor.x, this._cursor.y));
  }

  hasObjects() {
    return this.objects.length > 0;
  }

  _selectedObjects() {
    return this.objects.filter((o) => this.selection.has(o.id));
  }

  // ---- undo -------------------------------------------------------------------------------

  static cloneObject(o) {
    const copy = { ...o };
    if (o.points) copy.points = o.points.map((p) => ({ ...p }));
    if (o.lines) copy.lines = o.lines.slice();
    if (o.blurCanvas) {
      const c = makeCanvas(o.blurCanvas.width, o.blurCanvas.height);
      c.getContext('2d').drawImage(o.blurCanvas, 0, 0);
      copy.blurCanvas = c;
    }
    return copy;
  }

  _copyList() {
    return this.objects.map((o) => TessivarCanvas.cloneObject(o));
  }

  _snapshot() {
    this.undoStack.push(this._copyList());
    this.redoStack = [];
  }

  undo() {
    if (!this.undoStack.length) return;
    this.redoStack.push(this._copyList());
    this.objects = this.undoStack.pop();
    this.selection.clear();
    this.redrawAll();
  }

  redo() {
    if (!this.redoStack.length) return;
    this.undoStack.push(this._copyList());
    this.objects = this.redoStack.pop();
    this.selection.clear();
    this.redrawAll();
  }

  // Appends an object after an undo snapshot.
  addObject(o) {
    this._snapshot();
    this.objects.push(o);
    this.redrawAll();
    return o;
  }

  resetSession() {
    this._stopTracking();
    this.objects = [];
    this.selection.clear();
    this.undoStack = [];
    this.redoStack = [];
    this._clearOperation();
    this._clearAnnotations();
    this._removeEditor();
    this.pendingEmoji = null;
    this.closeEmojiPicker();
    this._drawBackground();
    this.redrawAll();
    this._drawOverlay();
  }

  // ---- drawing ----------------------------------------------------------------------------

  redrawAll() {
    if (!this._ctx) return;
    const ctx = this._ctx.drawing;
    ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
    for (const o of this.objects) this._drawObject(ctx, o);
    this._drawSelection();
  }

  // `exceptBlur`: the id of the blur region being computed, which a bubble's window must not show
  // (its old pixels, or its grey cover, would be blurred into its new ones).
  _drawObject(ctx, o, exceptBlur) {
    ctx.save();
    ctx.strokeStyle = o.color;
    ctx.fillStyle = o.color;
    ctx.lineWidth = o.lineWidth;
    ctx.lineCap = 'round';
    ctx.lineJoin = 'round';
    if (typeof o.opacity === 'number') ctx.globalAlpha = o.opacity;
    switch (o.type) {
      case 'pencil': {
        const pts = o.points || [];
        if (pts.length >= 2) {
          ctx.beginPath();
          ctx.moveTo(pts[0].x, pts[0].y);
          for (const p of pts.slice(1)) ctx.lineTo(p.x, p.y);
          ctx.stroke();
        }
        break;
      }
      case 'brush':
        this._drawBrush(ctx, o);
        break;
      case 'line':
        ctx.beginPath();
        ctx.moveTo(o.x1, o.y1);
        ctx.lineTo(o.x2, o.y2);
        ctx.stroke();
        break;
      case 'arrow':
        this._drawArrow(ctx, o.x1, o.y1, o.x2, o.y2, o.lineWidth);
        break;
      case 'rectangle':
        ctx.strokeRect(o.x, o.y, o.width, o.height);
        break;
      case 'rectangle-filled':
        ctx.fillStyle = o.fillColor || o.color;
        ctx.fillRect(o.x, o.y, o.width, o.height);
        ctx.strokeRect(o.x, o.y, o.width, o.height);
        break;
      case 'circle':
      case 'circle-filled':
        ctx.beginPath();
        ctx.ellipse(o.centerX, o.centerY, Math.abs(o.radiusX), Math.abs(o.radiusY), 0, 0, Math.PI * 2);
        if (o.type === 'circle-filled') {
          ctx.fillStyle = o.fillColor || o.color;
          ctx.fill();
        }
        ctx.stroke();
        break;
      case 'text':
        this._drawText(ctx, o);
        break;
      case 'emoji': {
        const s = emojiSize(o);
        ctx.font = `${s}px ${EMOJI_FAMILY}`;
        ctx.textAlign = 'center';
        ctx.textBaseline = 'middle';
        ctx.fillText(o.emoji || '\u{1F600}', o.x, o.y);
        break;
      }
      case 'blur':
        // A region whose pixels are not computed yet covers its place rather than showing it.
        if (o.blurCanvas) ctx.drawImage(o.blurCanvas, o.x, o.y);
        else {
          ctx.globalAlpha = 1;
          ctx.fillStyle = BLUR_COVER;
          ctx.fillRect(o.x, o.y, o.width, o.height);
        }
        break;
      case 'bubble':
        this._drawBubble(ctx, o, exceptBlur);
        break;
      case 'comment':
        this._drawComment(ctx, o);
        break;
      default:
        break;
    }
    ctx.restore();
  }

  _drawArrow(ctx, x1, y1, x2, y2, lineWidth) {
    const head = Math.max(lineWidth * 4, 16);
    const angle = Math.atan2(y2 - y1, x2 - x1);
    ctx.beginPath();
    ctx.moveTo(x1, y1);
    ctx.lineTo(x2, y2);
    ctx.moveTo(x2, y2);
    ctx.lineTo(x2 - head * Math.cos(angle - Math.PI / 6), y2 - head * Math.sin(angle - Math.PI / 6));
    ctx.moveTo(x2, y2);
    ctx.lineTo(x2 - head * Math.cos(angle + Math.PI / 6), y2 - head * Math.sin(angle + Math.PI / 6));
    ctx.stroke();
  }

  _drawBrush(ctx, o) {
    const pts = o.points || [];
    if (pts.length < 2) return;
    const r = o.lineWidth / 2;
    const spacing = Math.max(2, r * 0.3);
    const [cr, cg, cb] = rgbOf(o.color);
    const rgba = (a) => `rgba(${cr}, ${cg}, ${cb}, ${a})`;
    for (let i = 1; i < pts.length; i++) {
      const a = pts[i - 1];
      const b = pts[i];
      const d = Math.hypot(b.x - a.x, b.y - a.y);
      const steps = Math.max(1, Math.floor(d / spacing));
      for (let s = 0; s < steps; s++) {
        const t = s / steps;
        const x = a.x + (b.x - a.x) * t;
        const y = a.y + (b.y - a.y) * t;
        const g = ctx.createRadialGradient(x, y, 0, x, y, r);
        g.addColorStop(0, rgba(0.25));
        g.addColorStop(0.4, rgba(0.12));
        g.addColorStop(0.7, rgba(0.04));
        g.addColorStop(1, rgba(0));
        ctx.fillStyle = g;
        ctx.fillRect(x - r, y - r, 2 * r, 2 * r);
      }
    }
  }

  _roundRect(ctx, x, y, w, h, radius) {
    ctx.beginPath();
    ctx.roundRect(x, y, w, h, radius);
  }

  _drawLines(ctx, o, x0, y0, color) {
    ctx.fillStyle = color;
    ctx.font = `${o.fontSize}px ${FONT_FAMILY}`;
    ctx.textBaseline = 'top';
    (o.lines || []).forEach((line, i) => ctx.fillText(line, x0, y0 + i * o.fontSize * LINE_HEIGHT));
  }

  _drawText(ctx, o) {
    if (o.background) {
      const b = textBox(o);
      this._roundRect(ctx, b.x, b.y, b.width, b.height, 4);
      ctx.fillStyle = tinted(o.fillColor || this._fillColor, 0.26);
      ctx.fill();
    }
    this._drawLines(ctx, o, o.x, o.y, o.color);
  }

  _drawBubble(ctx, o, exceptBlur) {
    const box = norm(o.textX, o.textY, o.textWidth, o.textHeight);
    this._drawArrow(ctx, box.x + box.width / 2, box.y + box.height / 2, o.targetX, o.targetY, o.lineWidth);
    if (box.width > 0 && box.height > 0) {
      // The box is a window onto the capture that hides the arrow's tail and the mark-up beneath,
      // but never a blurred secret: every blur region shows in it as it shows on its own, wherever
      // it lies in the stacking order.
      ctx.save();
      ctx.beginPath();
      ctx.rect(box.x, box.y, box.width, box.height);
      ctx.clip();
      ctx.drawImage(this._layers.background, box.x, box.y, box.width, box.height, box.x, box.y, box.width, box.height);
      for (const b of this.objects) if (b.type === 'blur' && b.id !== exceptBlur) this._drawObject(ctx, b);
      ctx.restore();
    }
    this._roundRect(ctx, box.x, box.y, box.width, box.height, 6);
    ctx.fillStyle = tinted(o.fillColor || this._fillColor);
    ctx.fill();
    ctx.lineWidth = 2;
    ctx.strokeStyle = o.color;
    ctx.stroke();
    ctx.save();
    ctx.beginPath();
    ctx.rect(box.x, box.y, box.width, box.height);
    ctx.clip();
    this._drawLines(ctx, o, box.x + 8, box.y + 6, o.color);
    ctx.restore();
  }

  _drawComment(ctx, o) {
    const focus = norm(o.focusX, o.focusY, o.focusWidth, o.focusHeight);
    const box = norm(o.commentX, o.commentY, o.commentWidth, o.commentHeight);
    ctx.save();
    ctx.setLineDash([6, 4]);
    ctx.strokeStyle = ORANGE;
    ctx.lineWidth = 2;
    ctx.strokeRect(focus.x, focus.y, focus.width, focus.height);
    ctx.restore();
    ctx.fillStyle = 'rgba(255, 255, 255, 0.08)';
    ctx.fillRect(focus.x, focus.y, focus.width, focus.height);
    ctx.fillStyle = tinted(o.fillColor || this._fillColor);
    ctx.fillRect(box.x, box.y, box.width, box.height);
    ctx.lineWidth = 1;
    ctx.strokeStyle = o.color || ORANGE;
    ctx.strokeRect(box.x, box.y, box.width, box.height);
    ctx.save();
    ctx.beginPath();
    ctx.rect(box.x, box.y, box.width, box.height);
    ctx.clip();
    this._drawLines(ctx, o, box.x + 8, box.y + 6, o.color || '#e6edf3');
    ctx.restore();
  }

  _handleSquare(ctx, h, stroke) {
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(h.x - 4, h.y - 4, 8, 8);
    ctx.strokeStyle = stroke;
    ctx.lineWidth = 1.5;
    ctx.strokeRect(h.x - 4, h.y - 4, 8, 8);
  }

  _roundHandle(ctx, x, y, fill, strokeWidth, glyph, dy = 0) {
    ctx.beginPath();
    ctx.arc(x, y, 7, 0, Math.PI * 2);
    ctx.fillStyle = fill;
    ctx.fill();
    ctx.strokeStyle = '#ffffff';
    ctx.lineWidth = strokeWidth;
    ctx.stroke();
    ctx.fillStyle = '#ffffff';
    ctx.font = '10px sans-serif';
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(glyph, x, y + dy);
  }

  _drawSelection() {
    const ctx = this._ctx.preview;
    const { width: W, height: H } = ctx.canvas;
    ctx.clearRect(0, 0, W, H);
    ctx.save();
    const area = this.sessionArea;
    if (area) {
      const a = norm(area.x, area.y, area.width, area.height);
      ctx.fillStyle = 'rgba(0, 0, 0, 0.5)';
      ctx.fillRect(0, 0, W, a.y);
      ctx.fillRect(0, a.y + a.height, W, H - a.y - a.height);
      ctx.fillRect(0, a.y, a.x, a.height);
      ctx.fillRect(a.x + a.width, a.y, W - a.x - a.width, a.height);
      ctx.save();
      ctx.setLineDash([6, 4]);
      ctx.strokeStyle = CYAN;
      ctx.lineWidth = 2;
      ctx.strokeRect(a.x, a.y, a.width, a.height);
      ctx.restore();
      if (this._tool === 'session-area') {
        for (const h of handlesOf(a)) this._handleSquare(ctx, h, CYAN);
        const m = moveHandleOf(a);
        this._roundHandle(ctx, m.x, m.y, 'rgba(34, 211, 238, 0.8)', 1, '\u2725');
      }
    }
    if ((this._tool === 'pointer' || this._shift) && this._hover) {
      const top = this._topmostAt(this._hover.x, this._hover.y);
      if (top && !this.selection.has(top.id)) {
        const b = boundingBox(top);
        ctx.save();
        ctx.setLineDash([4, 4]);
        ctx.strokeStyle = ORANGE;
        ctx.lineWidth = 1;
        ctx.strokeRect(b.x, b.y, b.width, b.height);
        ctx.restore();
      }
    }
    const selected = this._selectedObjects();
    if (selected.length) {
      const b = union(selected.map(boundingBox));
      ctx.save();
      ctx.setLineDash([4, 4]);
      ctx.strokeStyle = ORANGE;
      ctx.lineWidth = 1;
      ctx.strokeRect(b.x, b.y, b.width, b.height);
      ctx.restore();
      for (const h of handlesOf(b)) this._handleSquare(ctx, h, ORANGE);
      for (const o of selected) {
        if (o.type === 'bubble') this._roundHandle(ctx, o.targetX, o.targetY, 'rgba(249, 115, 22, 0.9)', 1.5, '\u2022', -0.5);
      }
      const m = moveHandleOf(b);
      this._roundHandle(ctx, m.x, m.y, 'rgba(249, 115, 22, 0.8)', 1, '\u2725');
    }
    ctx.restore();
  }

  // The object being drawn, on the preview layer after a full redraw.
  _drawInProgress() {
    this.redrawAll();
    const o = this._inProgress;
    if (!o) return;
    const ctx = this._ctx.preview;
    if (o.type === 'blur') {
      ctx.save();
      ctx.setLineDash([6, 4]);
      ctx.strokeStyle = 'rgba(255, 255, 255, 0.6)';
      ctx.lineWidth = 1;
      ctx.fillStyle = 'rgba(128, 128, 128, 0.3)';
      ctx.fillRect(o.x, o.y, o.width, o.height);
      ctx.strokeRect(o.x, o.y, o.width, o.height);
      ctx.restore();
      return;
    }
    if (o.type === 'session-area-drag') return;
    if (o.type === 'comment-drag' || o.type === 'bubble-text-drag' || o.type === 'text-drag') {
      this._drawDragPreview(ctx, o);
      return;
    }
    const shape = this._shapeFromDrag(o);
    if (shape) this._drawObject(ctx, shape);
  }

  // A rectangle or ellipse from the (x1, y1)–(x2, y2) form; other types as they are.
  _shapeFromDrag(o, committing = false) {
    if (o.type === 'rectangle' || o.type === 'rectangle-filled') {
      const r = committing ? norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1) : { x: o.x1, y: o.y1, width: o.x2 - o.x1, height: o.y2 - o.y1 };
      return { ...o, ...r };
    }
    if (o.type === 'circle' || o.type === 'circle-filled') {
      const rx = Math.abs(o.x2 - o.x1) / 2;
      const ry = Math.abs(o.y2 - o.y1) / 2;
      if (!committing && !(rx > 0 && ry > 0)) return null;
      return { ...o, centerX: (o.x1 + o.x2) / 2, centerY: (o.y1 + o.y2) / 2, radiusX: rx, radiusY: ry };
    }
    return o;
  }

  _drawOverlay() {
    if (!this._ctx) return;
    const ctx = this._ctx.overlay;
    ctx.clearRect(0, 0, ctx.canvas.width, ctx.canvas.height);
    const tool = this._shift ? 'pointer' : this._tool;
    if (this._cursor.x >= 0 && !this.drawing && (tool === 'pencil' || tool === 'brush')) {
      const r = Math.max(2, tool === 'pencil' ? this._lineWidth / 2 : this._lineWidth * 1.25);
      ctx.beginPath();
      ctx.arc(this._cursor.x, this._cursor.y, r, 0, Math.PI * 2);
      ctx.strokeStyle = 'rgba(255, 255, 255, 0.6)';
      ctx.lineWidth = 1;
      ctx.stroke();
    }
    this._drawAnnotationPreviews(ctx);
    if (this.pendingEmoji) {
      ctx.save();
      ctx.globalAlpha = 0.9;
      this._drawObject(ctx, { ...this.pendingEmoji, color: '#000000' });
      ctx.restore();
    }
  }

  // ---- export -----------------------------------------------------------------------------

  exportWhole() {
    const c = makeCanvas(this.width, this.height);
    const ctx = c.getContext('2d');
    ctx.drawImage(this._layers.background, 0, 0);
    ctx.drawImage(this._layers.drawing, 0, 0);
    return pngOf(c);
  }

  exportBackground() {
    const c = makeCanvas(this.width, this.height);
    c.getContext('2d').drawImage(this._layers.background, 0, 0);
    return pngOf(c);
  }

  exportRegion(x, y, width, height) {
    const [rx, ry, rw, rh] = [x, y, width, height].map(Math.round);
    const c = makeCanvas(rw, rh);
    const ctx = c.getContext('2d');
    for (const layer of [this._layers.background, this._layers.drawing]) {
      ctx.drawImage(layer, rx, ry, rw, rh, 0, 0, rw, rh);
    }
    return pngOf(c);
  }

  // ---- blur regions -----------------------------------------------------------------------

  computeBlur(x, y, w, h, id) {
    const r = blurRadius(w, h);
    const p = 2 * r;
    const W = this.width;
    const H = this.height;
    const composite = makeCanvas(W, H);
    const cctx = composite.getContext('2d');
    cctx.drawImage(this._layers.background, 0, 0);
    for (const o of this.objects) {
      if (o.id === id) break;
      if (o.type !== 'blur') this._drawObject(cctx, o, id);
    }
    const left = Math.max(0, x - p);
    const top = Math.max(0, y - p);
    const right = Math.min(W, x + w + p);
    const bottom = Math.min(H, y + h + p);
    const padded = makeCanvas(right - left, bottom - top);
    const pctx = padded.getContext('2d', { willReadFrequently: true });
    pctx.drawImage(composite, left, top, right - left, bottom - top, 0, 0, right - left, bottom - top);
    if (!TessivarCanvas.forceSoftwareBlur && filterBlurWorks()) {
      for (let i = 0; i < 2; i++) {
        const tmp = makeCanvas(padded.width, padded.height);
        const tctx = tmp.getContext('2d');
        tctx.filter = `blur(${r}px)`;
        tctx.drawImage(padded, 0, 0);
        pctx.clearRect(0, 0, padded.width, padded.height);
        pctx.drawImage(tmp, 0, 0);
      }
      // The filter blends in transparency from beyond the bitmap's edges, and a region drawn
      // with see-through edges shows the capture under it: at the canvas's edge, the secret
      // itself. The colours are already averages of the pixels inside (the composite is opaque),
      // so making every pixel opaque leaves the blur as it would be without an outside.
      if (padded.width && padded.height) {
        const data = pctx.getImageData(0, 0, padded.width, padded.height);
        for (let i = 3; i < data.data.length; i += 4) data.data[i] = 255;
        pctx.putImageData(data, 0, 0);
      }
    } else if (padded.width && padded.height) {
      const data = pctx.getImageData(0, 0, padded.width, padded.height);
      pctx.putImageData(softwareBlur(data, r), 0, 0);
    }
    const out = makeCanvas(w, h);
    out.getContext('2d').drawImage(padded, -(x - left), -(y - top));
    return out;
  }

  _commitBlur(o) {
    const r = norm(o.x, o.y, o.width, o.height);
    if (r.width < 4 || r.height < 4) {
      this.redrawAll();
      return;
    }
    const blur = createObject('blur', { color: this._color, lineWidth: this._lineWidth, ...r });
    this._snapshot();
    this.objects.push(blur);
    blur.blurCanvas = this.computeBlur(r.x, r.y, r.width, r.height, blur.id);
    this.redrawAll();
  }

  _refreshMovedBlurs() {
    for (const o of this._selectedObjects()) {
      if (o.type !== 'blur') continue;
      const w = Math.round(Math.abs(o.width));
      const h = Math.round(Math.abs(o.height));
      if (w < 4 || h < 4) continue;
      o.blurCanvas = this.computeBlur(Math.round(o.x), Math.round(o.y), w, h, o.id);
    }
    this.redrawAll();
  }

  // ---- pointer input ----------------------------------------------------------------------

  _wireInput() {
    const overlay = this._layers.overlay;
    overlay.addEventListener('pointerdown', (e) => this._pointerDown(e));
    overlay.addEventListener('lostpointercapture', () => {
      if (!this.operationActive) this._stopTracking();
    });
    overlay.addEventListener('pointerleave', () => {
      // WebKit sends a leave as a drag's pointer capture ends; a bubble waiting for its arrow
      // keeps its box and arrow where they are.
      if (this.operationActive || this.bubblePlacement) return;
      this._cursor = { x: -1, y: -1 };
      this._hover = null;
      this._drawOverlay();
      this._drawSelection();
    });
    overlay.addEventListener('dblclick', (e) => this._doubleClick(e));
    this._handlers = {
      pointerdown: (e) => {
        if (e.button === 0) this._notePress();
      },
      pointermove: (e) => this._pointerMove(e),
      pointerup: (e) => this._pointerUp(e),
      pointercancel: (e) => this._pointerCancel(e),
      keydown: (e) => this._keyDown(e),
      keyup: (e) => this._keyUp(e),
      wheel: (e) => this._wheel(e),
      focus: () => {
        this._focusRecovery();
        requestAnimationFrame(() => this._focusRecovery());
      },
    };
  }

  _onWindow(on) {
    if (!this._handlers) return;
    for (const [type, fn] of Object.entries(this._handlers)) {
      // Presses anywhere on the page are seen first (the menu's and the widgets' too).
      const capture = type === 'pointerdown';
      if (on) window.addEventListener(type, fn, type === 'wheel' ? { passive: false } : capture);
      else window.removeEventListener(type, fn, capture);
    }
  }

  _point(e) {
    const overlay = this._layers.overlay;
    let x;
    let y;
    if (e.target === overlay && Number.isFinite(e.offsetX) && Number.isFinite(e.offsetY)) {
      x = e.offsetX;
      y = e.offsetY;
    } else {
      const r = overlay.getBoundingClientRect();
      x = e.clientX - r.left;
      y = e.clientY - r.top;
    }
    if (this.operationActive) {
      x = Math.min(this.width, Math.max(0, x));
      y = Math.min(this.height, Math.max(0, y));
    }
    return { x, y };
  }

  _pointerDown(e) {
    if (e.button !== 0) return;
    if (this.inputCooldown || this._trackedPointer !== null || this.operationActive) return;
    this._idle.wasDown = true;
    e.preventDefault();
    this._trackedPointer = e.pointerId;
    try {
      this._layers.overlay.setPointerCapture(e.pointerId);
    } catch {
      // capture failures are ignored: the window's handlers still end the operation
    }
    const p = this._point(e);
    this._lastTracked = p;
    // No native poll for the page's own press: its moves and its release come as events, and
    // the shell's pointer state runs ahead of those still on their way to a busy page, so a
    // release seen there would end the drag wherever the pointer had gone since.
    this.beginOperation(p.x, p.y, e.shiftKey);
  }

  _pointerMove(e) {
    const p = this._point(e);
    const overCanvas = e.target === this._layers.overlay;
    if (overCanvas || this.operationActive) this._cursor = p;
    this._drawOverlay();
    if (e.pointerId === this._trackedPointer && this.operationActive && !(e.buttons & 1)) {
      this._release(p);
      return;
    }
    if (e.pointerId === this._trackedPointer) this._lastTracked = p;
    this._move(p, e.shiftKey || this._shift, overCanvas);
  }

  _pointerUp(e) {
    if (e.pointerId !== this._trackedPointer) return;
    this._release(this._point(e));
  }

  _pointerCancel(e) {
    if (e.pointerId !== this._trackedPointer) return;
    if (this.operationActive) this._release(this._point(e));
    else this._stopTracking();
  }

  _stopTracking() {
    const overlay = this._layers?.overlay;
    if (overlay && typeof this._trackedPointer === 'number') {
      try {
        overlay.releasePointerCapture(this._trackedPointer);
      } catch {
        // already released
      }
    }
    this._trackedPointer = null;
    this._poll.running = false;
    if (this._poll.frame) cancelAnimationFrame(this._poll.frame);
    this._poll.frame = null;
  }

  beginOperation(x, y, shift) {
    const tool = this._tool;
    if (tool === 'session-area') {
      const area = this.sessionArea;
      if (area) {
        const a = norm(area.x, area.y, area.width, area.height);
        const handle = handleAt(a, x, y);
        if (handle) {
          this.sessionAreaResizing = handle.id;
          this._dragStart = { x, y };
          this._originalBox = { ...a };
          return;
        }
        if (onMoveHandle(a, x, y)) {
          this.sessionAreaMoving = true;
          this._dragStart = { x, y };
          this._originalBox = { ...a };
          return;
        }
        this.sessionArea = null;
      }
      this.drawing = true;
      this._inProgress = { type: 'session-area-drag', x1: x, y1: y, x2: x, y2: y };
      this._drawSelection();
      return;
    }
    this.commitEditor();
    if (shift && tool !== 'pointer') {
      this._selectionClick(x, y, true);
      return;
    }
    if (tool === 'pointer') {
      this._selectionClick(x, y, shift);
      return;
    }
    if (tool === 'emoji') {
      if (this.pendingEmoji) this.placeEmoji(x, y);
      else this.openEmojiPicker(x, y);
      return;
    }
    if (tool === 'comment-bubble') {
      if (this.bubblePlacement) this._finishBubble(x, y);
      else this._startAnnotationDrag('bubble-text-drag', x, y);
      return;
    }
    if (tool === 'comment-area') {
      if (this.commentPhase === 'side') this._confirmSide(x, y);
      else this._startAnnotationDrag('comment-drag', x, y);
      return;
    }
    if (TEXT_TOOLS.has(tool)) {
      this._startAnnotationDrag('text-drag', x, y);
      return;
    }
    this.drawing = true;
    const color = this._color;
    const lineWidth = this._lineWidth;
    if (tool === 'pencil' || tool === 'brush') {
      const brush = tool === 'brush';
      this._inProgress = createObject(tool, {
        color,
        lineWidth: brush ? lineWidth * 2.5 : lineWidth,
        points: [{ x, y }],
        opacity: brush ? 0.4 : 1,
      });
    } else if (SHAPE_TOOLS.has(tool)) {
      this._inProgress = createObject(tool, { color, lineWidth, fillColor: this._fillColor, x1: x, y1: y, x2: x, y2: y });
    } else if (tool === 'blur') {
      this._inProgress = { type: 'blur', x, y, width: 0, height: 0 };
    } else {
      this.drawing = false;
    }
  }

  _move(p, shift, overCanvas) {
    const { x, y } = p;
    if (this.sessionAreaMoving) {
      const o = this._originalBox;
      this.sessionArea = { ...o, x: o.x + x - this._dragStart.x, y: o.y + y - this._dragStart.y };
      this._drawSelection();
      return;
    }
    if (this.sessionAreaResizing) {
      const b = movedBox(this._originalBox, this.sessionAreaResizing, x - this._dragStart.x, y - this._dragStart.y);
      this.sessionArea = { x: b.x, y: b.y, width: Math.max(20, b.width), height: Math.max(20, b.height) };
      this._drawSelection();
      return;
    }
    if (this._tool === 'session-area' && this.sessionArea && overCanvas) {
      const a = norm(this.sessionArea.x, this.sessionArea.y, this.sessionArea.width, this.sessionArea.height);
      const h = handleAt(a, x, y);
      this._layers.overlay.style.cursor = onMoveHandle(a, x, y) ? 'grab' : h ? h.cursor : 'default';
    }
    if (this.bubbleArrowDragging) {
      const o = this.objects.find((ob) => ob.id === this.bubbleArrowDragging);
      const orig = this._originals?.[0];
      if (o && orig) {
        o.targetX = orig.targetX + x - this._dragStart.x;
        o.targetY = orig.targetY + y - this._dragStart.y;
      }
      this.redrawAll();
      return;
    }
    if (this.dragging) {
      const dx = x - this._dragStart.x;
      const dy = y - this._dragStart.y;
      for (const orig of this._originals) {
        const o = this.objects.find((ob) => ob.id === orig.id);
        if (o) Object.assign(o, translated(orig, dx, dy));
      }
      this.redrawAll();
      return;
    }
    if (this.resizing) {
      this._scale(x, y);
      this.redrawAll();
      return;
    }
    if (this.pendingEmoji) {
      this.pendingEmoji.x = x;
      this.pendingEmoji.y = y;
      this._drawOverlay();
    }
    if (this._tool === 'pointer' || shift) {
      if (overCanvas) this._updateCursor(x, y);
      this._hover = { x, y };
      this.redrawAll();
    }
    if (this.bubblePlacement) this._drawArrowPlacement(x, y);
    if (!this.drawing || !this._inProgress) return;
    const o = this._inProgress;
    if (o.type === 'pencil' || o.type === 'brush') o.points.push({ x, y });
    else if (o.type === 'blur') {
      o.width = x - o.x;
      o.height = y - o.y;
    } else if (o.type === 'session-area-drag') {
      o.x2 = x;
      o.y2 = y;
      this.sessionArea = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
      this._drawSelection();
      return;
    } else {
      o.x2 = x;
      o.y2 = y;
    }
    this._drawInProgress();
  }

  _release(p) {
    this._cursor = p;
    this._endOperation();
    this._stopTracking();
    this._drawOverlay();
  }

  _endOperation() {
    if (this.sessionAreaMoving || this.sessionAreaResizing) {
      this.sessionAreaMoving = false;
      this.sessionAreaResizing = null;
      return;
    }
    if (this.bubbleArrowDragging) {
      this.bubbleArrowDragging = null;
      return;
    }
    if (this.dragging || this.resizing) {
      this.dragging = false;
      this.resizing = false;
      this._refreshMovedBlurs();
      return;
    }
    if (!this.drawing) return;
    const o = this._inProgress;
    this.drawing = false;
    this._inProgress = null;
    if (!o) return;
    if (o.type === 'session-area-drag') {
      const r = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
      this.sessionArea = r.width > 20 && r.height > 20 ? r : null;
      this.redrawAll();
      return;
    }
    if (o.type === 'blur') {
      this._commitBlur(o);
      return;
    }
    if (o.type === 'comment-drag') {
      this._endFocusDrag(o);
      return;
    }
    if (o.type === 'bubble-text-drag') {
      this._endBubbleDrag(o);
      return;
    }
    if (o.type === 'text-drag') {
      this._endTextDrag(o);
      return;
    }
    let committed = o;
    if (o.type === 'rectangle' || o.type === 'rectangle-filled' || o.type === 'circle' || o.type === 'circle-filled') {
      const { x1, y1, x2, y2, ...rest } = this._shapeFromDrag(o, true);
      committed = rest;
    }
    this.addObject(committed);
  }

  _topmostAt(x, y) {
    for (let i = this.objects.length - 1; i >= 0; i--) if (hitTest(this.objects[i], x, y)) return this.objects[i];
    return null;
  }

  _selectionClick(x, y, toggle) {
    const selected = this._selectedObjects();
    if (selected.length) {
      for (const o of selected) {
        if (o.type === 'bubble' && Math.abs(x - o.targetX) < 10 && Math.abs(y - o.targetY) < 10) {
          this.bubbleArrowDragging = o.id;
          this._dragStart = { x, y };
          this._originals = [TessivarCanvas.cloneObject(o)];
          this._snapshot();
          return;
        }
      }
      const box = union(selected.map(boundingBox));
      if (onMoveHandle(box, x, y)) {
        this._startDrag(x, y);
        return;
      }
      const handle = handleAt(box, x, y);
      if (handle) {
        this.resizing = true;
        this._dragStart = { x, y };
        this._handle = handle.id;
        this._originalBox = box;
        this._originals = selected.map((o) => TessivarCanvas.cloneObject(o));
        this._snapshot();
        return;
      }
    }
    const hit = this._topmostAt(x, y);
    if (!hit) {
      if (!toggle) this.selection.clear();
      this.redrawAll();
      return;
    }
    if (toggle) {
      if (this.selection.has(hit.id)) this.selection.delete(hit.id);
      else this.selection.add(hit.id);
    } else if (!this.selection.has(hit.id)) {
      this.selection = new Set([hit.id]);
    }
    if (this._tool !== 'pointer') {
      this._tool = 'pointer';
      this.dispatchEvent(new CustomEvent('tool-override', { bubbles: true, detail: { tool: 'pointer' } }));
    }
    this.redrawAll();
    this._startDrag(x, y);
  }

  _startDrag(x, y) {
    this.dragging = true;
    this._dragStart = { x, y };
    this._originals = this._selectedObjects().map((o) => TessivarCanvas.cloneObject(o));
    this._snapshot();
  }

  _scale(x, y) {
    const ob = this._originalBox;
    const b = movedBox(ob, this._handle, x - this._dragStart.x, y - this._dragStart.y);
    const atLeast2 = (v) => (Math.abs(v) < 2 ? (v < 0 ? -2 : 2) : v);
    b.width = atLeast2(b.width);
    b.height = atLeast2(b.height);
    const sx = ob.width ? b.width / ob.width : 1;
    const sy = ob.height ? b.height / ob.height : 1;
    const X = (v) => b.x + (v - ob.x) * sx;
    const Y = (v) => b.y + (v - ob.y) * sy;
    for (const orig of this._originals) {
      const o = this.objects.find((ob2) => ob2.id === orig.id);
      if (o) Object.assign(o, scaled(orig, X, Y, sx, sy));
    }
  }

  _updateCursor(x, y) {
    let cursor = 'default';
    const selected = this._selectedObjects();
    if (selected.length) {
      const box = union(selected.map(boundingBox));
      const overArrow = selected.some((o) => o.type === 'bubble' && Math.abs(x - o.targetX) < 10 && Math.abs(y - o.targetY) < 10);
      if (overArrow || onMoveHandle(box, x, y)) cursor = 'grab';
      else cursor = handleAt(box, x, y)?.cursor ?? 'default';
    }
    if (cursor === 'default' && this._topmostAt(x, y)) cursor = 'pointer';
    this._layers.overlay.style.cursor = cursor;
  }

  // ---- keys, wheel, cancel ----------------------------------------------------------------

  cancelCurrentOperation() {
    this._stopTracking();
    const done = () => {
      this.redrawAll();
      this._drawOverlay();
      return true;
    };
    if (this.cancelEmojiPlacement()) return done();
    if (this.bubblePlacement) {
      this.bubblePlacement = false;
      this.bubbleBox = null;
      return done();
    }
    if (this.commentPhase === 'side') {
      this.commentPhase = null;
      this.pendingComment = null;
      return done();
    }
    if (this.drawing) {
      this.drawing = false;
      this._inProgress = null;
      return done();
    }
    if (this.pendingBubble) {
      this.pendingBubble = null;
      this._removeEditor();
      return done();
    }
    if (this.commentData) {
      this.commentData = null;
      this._removeEditor();
      return done();
    }
    return false;
  }

  _reorder(raise) {
    if (!this.selection.size) return;
    this._snapshot();
    const list = this.objects;
    const sel = (i) => this.selection.has(list[i].id);
    if (raise) {
      for (let i = list.length - 1; i >= 0; i--) {
        if (sel(i) && i < list.length - 1 && !sel(i + 1)) [list[i], list[i + 1]] = [list[i + 1], list[i]];
      }
    } else {
      for (let i = 0; i < list.length; i++) {
        if (sel(i) && i > 0 && !sel(i - 1)) [list[i], list[i - 1]] = [list[i - 1], list[i]];
      }
    }
    this.redrawAll();
  }

  _keyDown(e) {
    if (e.key === 'Shift' && !this._shift) {
      this._shift = true;
      this._layers.overlay.style.cursor = 'pointer';
    }
    const mod = e.ctrlKey || e.metaKey;
    if (mod && e.key === 'z' && !e.shiftKey) {
      e.preventDefault();
      if (this.cancelCurrentOperation()) return;
      this.undo();
      return;
    }
    if (mod && e.shiftKey && e.key === 'Z') {
      e.preventDefault();
      this.redo();
      return;
    }
    if (e.key === 'Escape') {
      if (this.cancelCurrentOperation()) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
      return;
    }
    if ((e.key === 'Delete' || e.key === 'Backspace') && this.selection.size && !this._editor) {
      this._snapshot();
      this.objects = this.objects.filter((o) => !this.selection.has(o.id));
      this.selection.clear();
      this.redrawAll();
      return;
    }
    if (e.key === 'PageUp') this._reorder(true);
    else if (e.key === 'PageDown') this._reorder(false);
  }

  _keyUp(e) {
    if (e.key !== 'Shift') return;
    this._shift = false;
    this._layers.overlay.style.cursor = this._tool === 'pointer' ? 'pointer' : 'default';
  }

  _wheel(e) {
    if (!this._shown || e.target?.closest?.('.emoji-picker')) return;
    const step = e.deltaY < 0 ? 1 : -1;
    const next = Math.min(24, Math.max(1, Math.round(this._lineWidth + step)));
    if (next === this._lineWidth) return;
    this.lineWidth = next;
    if (this.drawing && this._inProgress && this._inProgress.type !== 'blur') {
      this._inProgress.lineWidth = this._inProgress.type === 'brush' ? next * 2.5 : next;
      this._drawInProgress();
    }
    e.preventDefault();
    this._drawOverlay();
    this.dispatchEvent(new CustomEvent('pen-size-changed', { bubbles: true, detail: { size: next } }));
  }

  _doubleClick(e) {
    if (this._editor) return;
    const x = e.offsetX;
    const y = e.offsetY;
    const tool = this._tool;
    const qualifies = (o) =>
      (o.type === 'text' && (tool === 'pointer' || TEXT_TOOLS.has(tool))) ||
      (o.type === 'bubble' && (tool === 'pointer' || tool === 'comment-bubble')) ||
      (o.type === 'comment' && (tool === 'pointer' || tool === 'comment-area'));
    for (let i = this.objects.length - 1; i >= 0; i--) {
      const o = this.objects[i];
      if (!qualifies(o) || !hitTest(o, x, y)) continue;
      this._snapshot();
      this.objects.splice(i, 1);
      this.selection.delete(o.id);
      this.redrawAll();
      this.reopen(o);
      e.preventDefault();
      return;
    }
  }

  // ---- pointer recovery through the shell -------------------------------------------------

  _bridge() {
    return window.tessivarShell?.invoke ? window.tessivarShell : null;
  }

  async _pointerState() {
    const bridge = this._bridge();
    if (!bridge) return null;
    const [x, y, focused, down, inView] = await bridge.invoke('get_pointer_state', {});
    const r = this._layers.overlay.getBoundingClientRect();
    return { x: x - r.left, y: y - r.top, clientX: x, clientY: y, focused, down, inView: inView === true };
  }

  get _shown() {
    return this.isConnected && this.getClientRects().length > 0;
  }

  _startNativePoll() {
    if (!this._bridge() || this._poll.running) return;
    this._poll.running = true;
    const tick = async () => {
      if (!this._poll.running || this._trackedPointer === null) {
        this._poll.running = false;
        return;
      }
      let s;
      try {
        s = await this._pointerState();
      } catch (err) {
        console.debug('[pointer-recovery] get_pointer_state failed', err);
        this._poll.running = false;
        return;
      }
      if (!this._poll.running || this._trackedPointer === null) return;
      const p = { x: Math.min(this.width, Math.max(0, s.x)), y: Math.min(this.height, Math.max(0, s.y)) };
      const last = this._lastTracked;
      if (!s.down) {
        this._endFromNative(s);
        return;
      }
      if (this.operationActive && (!last || last.x !== p.x || last.y !== p.y)) {
        this._lastTracked = p;
        this._cursor = p;
        this._move(p, this._shift, true);
      }
      this._poll.frame = requestAnimationFrame(tick);
    };
    this._poll.frame = requestAnimationFrame(tick);
  }

  // The button seen up at `s`: a slow look may see the release somewhere it never saw the pointer
  // move to, so the operation ends where the button went up, not where the last look was.
  _endFromNative(s) {
    const p = { x: Math.min(this.width, Math.max(0, s.x)), y: Math.min(this.height, Math.max(0, s.y)) };
    const last = this._lastTracked;
    if (this.operationActive && (!last || last.x !== p.x || last.y !== p.y)) this._move(p, this._shift, true);
    if (this.operationActive) this._release(p);
    else this._stopTracking();
  }

  _canRecover() {
    return !this.inputCooldown && !this._recoveryCooldown && this._trackedPointer === null && !this.operationActive && this._shown;
  }

  _startFromNative(s, how) {
    if (!this._canRecover()) return false;
    if (document.elementFromPoint(s.clientX, s.clientY) !== this._layers.overlay) return false;
    if (s.x < 0 || s.y < 0 || s.x > this.width || s.y > this.height) return false;
    this._trackedPointer = 'native-focus';
    this._lastTracked = { x: s.x, y: s.y };
    console.info(`[pointer-recovery] starting from ${how} at x=${Math.round(s.x)} y=${Math.round(s.y)} tool=${this._tool}`);
    this.beginOperation(s.x, s.y, this._shift);
    this._startNativePoll();
    return true;
  }

  // The page got a press as its own event (also one it ignores, during the cooldown or on a
  // widget): the shell's pointer state never starts an operation for it.
  _notePress() {
    this._idle.presses++;
    this._idle.wasDown = true;
    this._idle.candidate = null;
  }

  // One look at the shell's pointer state, asked for when the page had seen `presses` presses. A
  // press the web view did not deliver starts an operation only at the second look, where the
  // first saw it: a press the view does deliver has arrived by then, and the operation begins
  // where the button went down, not where the pointer has moved since. A press that is up again
  // at the second look ends there.
  _considerPress(s, presses, how) {
    if (presses !== this._idle.presses) return;  // the page's own press came meanwhile
    const first = this._idle.candidate;
    this._idle.candidate = null;
    if (!s.down) {
      this._idle.wasDown = false;
      if (first && this._startFromNative(first.s, first.how)) this._endFromNative(s);
      return;
    }
    if (this._idle.wasDown || s.inView) {
      this._idle.wasDown = true;
      return;
    }
    if (!first) {
      this._idle.candidate = { s, how };
      return;
    }
    this._idle.wasDown = true;
    this._startFromNative(first.s, first.how);
  }

  async _focusRecovery() {
    if (!this._bridge()) return;
    console.info('[pointer-recovery] native/browser focus callback');
    if (!this._canRecover()) return;
    const presses = this._idle.presses;
    let s;
    try {
      s = await this._pointerState();
    } catch (err) {
      console.debug('[pointer-recovery] get_pointer_state failed', err);
      return;
    }
    if (this._canRecover()) this._considerPress(s, presses, 'focus');
  }

  _startIdleWatch() {
    if (this._idle.timer || !this._bridge() || document.visibilityState !== 'visible') return;
    let busy = false;
    this._idle.timer = setInterval(async () => {
      if (busy || !this._canRecover()) return;
      busy = true;
      const presses = this._idle.presses;
      try {
        const s = await this._pointerState();
        if (this._canRecover()) this._considerPress(s, presses, 'native down');
      } catch (err) {
        console.debug('[pointer-recovery] get_pointer_state failed', err);
      } finally {
        busy = false;
      }
    }, 25);
  }

  _stopIdleWatch() {
    clearInterval(this._idle.timer);
    this._idle.timer = null;
    this._idle.candidate = null;
  }

  // The 300 ms after a capture in which presses start nothing.
  startInputCooldown() {
    this.inputCooldown = true;
    clearTimeout(this._cooldownTimer);
    this._cooldownTimer = setTimeout(() => (this.inputCooldown = false), INPUT_COOLDOWN_MS);
  }

  // The same 300 ms for the shell's pointer state alone: the page's own presses count at once.
  startRecoveryCooldown() {
    this._recoveryCooldown = true;
    clearTimeout(this._recoveryTimer);
    this._recoveryTimer = setTimeout(() => (this._recoveryCooldown = false), INPUT_COOLDOWN_MS);
  }
}

function translated(o, dx, dy) {
  switch (o.type) {
    case 'pencil':
    case 'brush':
      return { points: o.points.map((p) => ({ x: p.x + dx, y: p.y + dy })) };
    case 'line':
    case 'arrow':
      return { x1: o.x1 + dx, y1: o.y1 + dy, x2: o.x2 + dx, y2: o.y2 + dy };
    case 'rectangle':
    case 'rectangle-filled':
    case 'blur':
    case 'text':
    case 'emoji':
      return { x: o.x + dx, y: o.y + dy };
    case 'circle':
    case 'circle-filled':
      return { centerX: o.centerX + dx, centerY: o.centerY + dy };
    case 'bubble':
      return { targetX: o.targetX + dx, targetY: o.targetY + dy, textX: o.textX + dx, textY: o.textY + dy };
    case 'comment':
      return { focusX: o.focusX + dx, focusY: o.focusY + dy, commentX: o.commentX + dx, commentY: o.commentY + dy };
    default:
      return {};
  }
}

function reflowBox(orig, width, height) {
  if (!orig.text || width <= 20) return {};
  const fontSize = fitFontSize(orig.text, width - 16, 4, 200, 16, (lines, size) => lines.length * size * LINE_HEIGHT + 12 <= height);
  return { fontSize, lines: wrapText(orig.text, width - 16, fontSize) };
}

function scaled(o, X, Y, sx, sy) {
  switch (o.type) {
    case 'pencil':
    case 'brush':
      return { points: o.points.map((p) => ({ x: X(p.x), y: Y(p.y) })) };
    case 'line':
    case 'arrow':
      return { x1: X(o.x1), y1: Y(o.y1), x2: X(o.x2), y2: Y(o.y2) };
    case 'rectangle':
    case 'rectangle-filled':
    case 'blur':
      return { x: X(o.x), y: Y(o.y), width: o.width * sx, height: o.height * sy };
    case 'circle':
    case 'circle-filled':
      return { centerX: X(o.centerX), centerY: Y(o.centerY), radiusX: o.radiusX * sx, radiusY: o.radiusY * sy };
    case 'text': {
      const targetW = Math.abs(o.measuredWidth * sx);
      const targetH = Math.abs(o.measuredHeight * sy);
      const fontSize = fitFontSize(o.text, targetW, 4, 300, 20, (lines, size) => lines.length * size * LINE_HEIGHT <= targetH);
      const lines = wrapText(o.text, targetW, fontSize);
      return {
        x: X(o.x), y: Y(o.y), fontSize, lines,
        measuredWidth: widest(lines, fontSize),
        measuredHeight: lines.length * fontSize * LINE_HEIGHT,
      };
    }
    case 'emoji': {
      const size = Math.max(12, emojiSize(o) * Math.max(Math.abs(sx), Math.abs(sy)));
      return { x: X(o.x), y: Y(o.y), fontSize: size, lineWidth: Math.max(1, size / 8) };
    }
    case 'bubble': {
      let x = X(o.textX);
      let y = Y(o.textY);
      let w = o.textWidth * sx;
      let h = o.textHeight * sy;
      if (w < 0) {
        x += w;
        w = -w;
      }
      if (h < 0) {
        y += h;
        h = -h;
      }
      return { textX: x, textY: y, textWidth: w, textHeight: h, ...reflowBox(o, w, h) };
    }
    case 'comment': {
      const cw = Math.abs(o.commentWidth * sx);
      const ch = Math.abs(o.commentHeight * sy);
      return {
        focusX: X(o.focusX), focusY: Y(o.focusY),
        focusWidth: Math.abs(o.focusWidth * sx), focusHeight: Math.abs(o.focusHeight * sy),
        commentX: X(o.commentX), commentY: Y(o.commentY), commentWidth: cw, commentHeight: ch,
        ...reflowBox(o, cw, ch),
      };
    }
    default:
      return {};
  }
}

// ---- comments, bubbles and the text editor -------------------------------------------------

// The comment box on one side of a focus rectangle inside a W × H canvas, or null.
export function commentBoxFor(side, focus, W, H) {
  const { x: fx, y: fy, width: fw, height: fh } = focus;
  const available = { top: fy, bottom: H - (fy + fh), left: fx, right: W - (fx + fw) }[side];
  if (!(available > 0)) return null;
  if (side === 'top' || side === 'bottom') {
    const height = Math.min(COMMENT_DEFAULT_HEIGHT, available, COMMENT_MAX_HEIGHT);
    const width = Math.min(fw, 720);
    return { x: fx, y: side === 'top' ? fy - height : fy + fh, width, height };
  }
  const width = Math.min(fw, available, COMMENT_MAX_WIDTH);
  const height = Math.min(fh, COMMENT_MAX_HEIGHT);
  return { x: side === 'left' ? fx - width : fx + fw, y: fy, width, height };
}

export function fittingSides(focus, W, H) {
  return SIDES.filter((side) => {
    const b = commentBoxFor(side, focus, W, H);
    return b && b.width * b.height >= COMMENT_MIN_AREA;
  });
}

export function nearestSide(focus, x, y, W, H) {
  const fits = fittingSides(focus, W, H);
  const nx = (x - (focus.x + focus.width / 2)) / (focus.width / 2);
  const ny = (y - (focus.y + focus.height / 2)) / (focus.height / 2);
  const h = nx > 0 ? 'right' : 'left';
  const v = ny > 0 ? 'bottom' : 'top';
  const oppositeH = h === 'right' ? 'left' : 'right';
  const oppositeV = v === 'bottom' ? 'top' : 'bottom';
  const order = Math.abs(nx) > Math.abs(ny) ? [h, v, oppositeV, oppositeH] : [v, h, oppositeH, oppositeV];
  return order.find((side) => fits.includes(side)) ?? null;
}

const bubbleDragBox = (o) => {
  const r = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
  return r.width > 10 && r.height > 10
    ? { textX: r.x, textY: r.y, textWidth: r.width, textHeight: r.height, fixed: true }
    : { textX: o.x1, textY: o.y1, textWidth: 120, textHeight: 40, fixed: false };
};

Object.assign(TessivarCanvas.prototype, {
  _startAnnotationDrag(type, x, y) {
    this.drawing = true;
    this._inProgress = { type, x1: x, y1: y, x2: x, y2: y };
  },

  _washedFocus(ctx, r, stroke) {
    ctx.save();
    ctx.setLineDash([6, 4]);
    ctx.strokeStyle = stroke;
    ctx.lineWidth = 2;
    ctx.strokeRect(r.x, r.y, r.width, r.height);
    ctx.restore();
    ctx.fillStyle = 'rgba(255, 255, 255, 0.08)';
    ctx.fillRect(r.x, r.y, r.width, r.height);
  },

  _bubbleBoxPreview(ctx, b) {
    ctx.save();
    ctx.beginPath();
    ctx.roundRect(b.textX, b.textY, b.textWidth, b.textHeight, 6);
    ctx.fillStyle = tinted(this._fillColor, 0.26);
    ctx.fill();
    ctx.setLineDash([4, 4]);
    ctx.strokeStyle = this._color;
    ctx.lineWidth = 1;
    ctx.stroke();
    ctx.restore();
  },

  _drawDragPreview(ctx, o) {
    const r = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
    if (o.type === 'comment-drag') {
      this._washedFocus(ctx, r, this._color);
      return;
    }
    if (o.type === 'bubble-text-drag') {
      this._bubbleBoxPreview(ctx, bubbleDragBox(o));
      return;
    }
    ctx.save();
    if (this._tool === 'text-filled') {
      ctx.fillStyle = tinted(this._fillColor, 0.26);
      ctx.fillRect(r.x, r.y, r.width, r.height);
    }
    ctx.setLineDash([4, 4]);
    ctx.strokeStyle = this._color;
    ctx.lineWidth = 1;
    ctx.strokeRect(r.x, r.y, r.width, r.height);
    ctx.restore();
  },

  _drawArrowPlacement(x, y) {
    this.redrawAll();
    const ctx = this._ctx.preview;
    const b = this.bubbleBox;
    ctx.save();
    ctx.strokeStyle = this._color;
    ctx.lineCap = 'round';
    this._drawArrow(ctx, b.textX + b.textWidth / 2, b.textY + b.textHeight / 2, x, y, this._lineWidth);
    ctx.restore();
    this._bubbleBoxPreview(ctx, b);
  },

  _drawAnnotationPreviews(ctx) {
    if (this.commentPhase === 'side' && this.pendingComment) {
      const f = this.pendingComment;
      this._washedFocus(ctx, f, ORANGE);
      if (this._cursor.x >= 0) {
        const side = nearestSide(f, this._cursor.x, this._cursor.y, this.width, this.height);
        const b = side && commentBoxFor(side, f, this.width, this.height);
        if (b) {
          ctx.fillStyle = tinted(this._fillColor, 0.26);
          ctx.fillRect(b.x, b.y, b.width, b.height);
          ctx.strokeStyle = this._color;
          ctx.lineWidth = 1;
          ctx.strokeRect(b.x, b.y, b.width, b.height);
          ctx.fillStyle = 'rgba(139, 148, 158, 0.5)';
          ctx.font = `14px ${FONT_FAMILY}`;
          ctx.textBaseline = 'top';
          ctx.fillText('Text goes here...', b.x + 8, b.y + 8);
        }
      }
    }
    if (this.commentData) {
      const d = this.commentData;
      this._washedFocus(ctx, { x: d.focusX, y: d.focusY, width: d.focusWidth, height: d.focusHeight }, ORANGE);
    }
    if (this.pendingBubble) {
      const b = { ...this.pendingBubble };
      if (!b.textWidth || !b.textHeight) {
        b.textWidth = 120;
        b.textHeight = 40;
      }
      ctx.save();
      ctx.strokeStyle = this._color;
      ctx.lineCap = 'round';
      this._drawArrow(ctx, b.textX + b.textWidth / 2, b.textY + b.textHeight / 2, b.targetX, b.targetY, this._lineWidth);
      ctx.restore();
      this._bubbleBoxPreview(ctx, b);
    }
  },

  _endFocusDrag(o) {
    const r = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
    this.redrawAll();
    if (r.width < 10 || r.height < 10) return;
    if (!fittingSides(r, this.width, this.height).length) {
      this._clearAnnotations();
      this.dispatchEvent(new CustomEvent('comment-no-room', { bubbles: true, detail: { message: NO_ROOM } }));
      return;
    }
    this.commentPhase = 'side';
    this.pendingComment = r;
    this._drawOverlay();
  },

  _confirmSide(x, y) {
    const f = this.pendingComment;
    const side = nearestSide(f, x, y, this.width, this.height);
    this.commentPhase = null;
    this.pendingComment = null;
    if (!side) {
      this._drawOverlay();
      return;
    }
    const b = commentBoxFor(side, f, this.width, this.height);
    this.commentData = {
      focusX: f.x, focusY: f.y, focusWidth: f.width, focusHeight: f.height, side,
      commentX: b.x, commentY: b.y, commentWidth: b.width, commentHeight: b.height,
    };
    this.openEditor(b.x + 8, b.y + 6, { width: b.width - 16, height: b.height - 12 });
    this._drawOverlay();
  },

  _endBubbleDrag(o) {
    this.bubbleBox = bubbleDragBox(o);
    this.bubblePlacement = true;
    this._drawArrowPlacement(o.x2, o.y2);
  },

  _finishBubble(x, y) {
    const b = this.bubbleBox;
    this.bubblePlacement = false;
    this.bubbleBox = null;
    this.pendingBubble = { targetX: x, targetY: y, ...b };
    this.redrawAll();
    const size = b.fixed ? { width: Math.max(20, b.textWidth - 16), height: Math.max(20, b.textHeight - 12) } : null;
    this.openEditor(b.textX + 8, b.textY + 6, size);
    this._drawOverlay();
  },

  _endTextDrag(o) {
    const r = norm(o.x1, o.y1, o.x2 - o.x1, o.y2 - o.y1);
    this.redrawAll();
    if (r.width > 10 && r.height > 10) this.openEditor(r.x, r.y, { width: r.width, height: r.height });
    else this.openEditor(o.x1, o.y1, null);
  },

  openEditor(x, y, fixed, text = '') {
    this._removeEditor();
    const size = textSizeFor(this._lineWidth);
    let background;
    if (this._reopenBackground !== null) {
      background = this._reopenBackground;
      this._reopenBackground = null;
    } else background = Boolean(this.pendingBubble || this.commentData || this._tool === 'text-filled');
    const ta = document.createElement('textarea');
    ta.className = 'canvas-text-editor';
    ta.rows = 1;
    Object.assign(ta.style, {
      left: x + 'px',
      top: y + 'px',
      fontSize: size + 'px',
      color: this._color,
      borderColor: this._color,
      background: background ? tinted(this._fillColor) : 'transparent',
    });
    if (fixed) {
      const w = fixed.width + 'px';
      const h = fixed.height + 'px';
      Object.assign(ta.style, { width: w, height: h, minWidth: w, minHeight: h, maxWidth: w, overflow: 'hidden' });
      if (!this.commentData) ta.style.maxHeight = h;
    } else {
      Object.assign(ta.style, { minWidth: '100px', minHeight: size + 8 + 'px' });
    }
    ta.value = text;
    this._editor = { el: ta, x, y, background, fixed: Boolean(fixed), comment: Boolean(this.commentData) };
    ta.addEventListener('input', () => this._editorInput());
    ta.addEventListener('keydown', (e) => {
      // Keys typed into the editor never reach the page's other handlers.
      e.stopPropagation();
      if (((e.ctrlKey || e.metaKey) && e.key === 'z' && !e.shiftKey) || e.key === 'Escape') {
        e.preventDefault();
        this.commitEditor();
      }
    });
    const confirm = document.createElement('button');
    confirm.type = 'button';
    confirm.className = 'canvas-text-editor-confirm';
    confirm.textContent = 'Confirm';
    confirm.title = 'Confirm (or press Esc)';
    confirm.addEventListener('pointerdown', (e) => e.preventDefault());
    confirm.addEventListener('mousedown', (e) => e.preventDefault());
    confirm.addEventListener('click', () => this.commitEditor());
    this._confirm = confirm;
    this.append(ta, confirm);
    this._placeConfirm();
    requestAnimationFrame(() => this._editor?.el === ta && ta.focus());
    return ta;
  },

  _editorInput() {
    const ed = this._editor;
    if (!ed) return;
    const ta = ed.el;
    if (ed.comment && this.commentData) {
      const d = this.commentData;
      this._scheduleAutosize(d.commentWidth - 16, d.commentHeight - 12);
      const before = ta.offsetHeight;
      ta.style.height = 'auto';
      ta.style.height = ta.scrollHeight + 2 + 'px';
      const growth = ta.offsetHeight - before;
      if (d.side === 'top' && growth > 0) {
        ed.y -= growth;
        ta.style.top = ed.y + 'px';
      }
    } else if (!ed.fixed) {
      const size = parseFloat(ta.style.fontSize) || textSizeFor(this._lineWidth);
      const maxWidth = Math.max(100, this.width - ed.x - 16);
      const content = widest(ta.value.split('\n'), size) + 4 + (ta.offsetWidth - ta.clientWidth) + 15;
      ta.style.maxWidth = maxWidth + 'px';
      ta.style.width = Math.min(maxWidth, Math.max(100, content)) + 'px';
      ta.style.height = 'auto';
      ta.style.height = ta.scrollHeight + 2 + 'px';
    } else {
      this._scheduleAutosize(ta.offsetWidth - 12, ta.offsetHeight - 8);
    }
    this._placeConfirm();
  },

  _scheduleAutosize(W, H) {
    this._autosizeArgs = [W, H];
    if (this._autosizeFrame) return;
    this._autosizeFrame = requestAnimationFrame(() => {
      this._autosizeFrame = null;
      this.autosize(...this._autosizeArgs);
    });
  },

  autosize(W, H) {
    const ta = this._editor?.el;
    if (!ta || W < 10 || H < 10 || !ta.value) return;
    const text = ta.value;
    const wrapWidth = Math.max(20, W);
    const limit = Math.max(10, H);
    const cap = textSizeFor(this._lineWidth);
    const current = parseFloat(ta.style.fontSize) || cap;
    const fits = (size) => wrapText(text, wrapWidth, size).length * size * LINE_HEIGHT <= limit;
    let lo;
    let hi;
    if (fits(current)) {
      if (current >= cap - 0.5) return;
      if (fits(cap)) {
        ta.style.fontSize = cap + 'px';
        return;
      }
      lo = current;
      hi = cap;
    } else {
      lo = 4;
      hi = current;
    }
    for (let i = 0; i < 8; i++) {
      const mid = (lo + hi) / 2;
      if (fits(mid)) lo = mid;
      else hi = mid;
    }
    ta.style.fontSize = lo + 'px';
  },

  _placeConfirm() {
    const ta = this._editor?.el;
    const button = this._confirm;
    if (!ta || !button) return;
    const bw = button.offsetWidth || 80;
    const bh = button.offsetHeight || 28;
    const gap = 6;
    const ex = ta.offsetLeft;
    const ey = ta.offsetTop;
    const ew = ta.offsetWidth;
    const eh = ta.offsetHeight;
    const W = this.width;
    const H = this.height;
    const candidates = [
      [ex + ew - bw, ey + eh + gap],
      [ex, ey + eh + gap],
      [ex + ew - bw - gap, ey + eh - bh - gap],
      [ex + ew - bw, ey - bh - gap],
      [ex, ey - bh - gap],
    ];
    let at = candidates.find(([x, y]) => x >= 0 && y >= 0 && x + bw <= W && y + bh <= H);
    if (!at) {
      const [x, y] = candidates[0];
      at = [Math.min(Math.max(0, x), Math.max(0, W - bw)), Math.min(Math.max(0, y), Math.max(0, H - bh))];
    }
    button.style.left = at[0] + 'px';
    button.style.top = at[1] + 'px';
  },

  _removeEditor() {
    this._editor?.el.remove();
    this._confirm?.remove();
    this._editor = null;
    this._confirm = null;
  },

  commitEditor() {
    const ed = this._editor;
    if (!ed) return;
    const ta = ed.el;
    const text = ta.value.trim();
    const wrapWidth = ta.offsetWidth - 12;
    const fs = parseFloat(ta.style.fontSize);
    const size = fs > 0 ? fs : textSizeFor(this._lineWidth);
    this._removeEditor();
    this._reopenBackground = null;
    const bubble = this.pendingBubble;
    const comment = this.commentData;
    this.pendingBubble = null;
    this.commentData = null;
    if (!text) {
      this.redrawAll();
      this._drawOverlay();
      return;
    }
    const lines = wrapText(text, wrapWidth, size);
    const measuredWidth = widest(lines, size);
    const measuredHeight = lines.length * size * LINE_HEIGHT;
    const style = { color: this._color, fillColor: this._fillColor, lineWidth: this._lineWidth };
    let o;
    if (bubble) {
      const width = bubble.fixed ? Math.max(20, bubble.textWidth) : measuredWidth + 16;
      const height = bubble.fixed ? Math.max(20, bubble.textHeight) : measuredHeight + 12;
      o = createObject('bubble', {
        ...style, targetX: bubble.targetX, targetY: bubble.targetY, textX: bubble.textX, textY: bubble.textY,
        textWidth: width, textHeight: height, text, lines, fontSize: size,
      });
    } else if (comment) {
      const height = Math.max(comment.commentHeight, measuredHeight + 12);
      let { commentX, commentY } = comment;
      if (comment.side === 'top') commentY = comment.focusY - height;
      if (comment.side === 'left') commentX = comment.focusX - comment.commentWidth;
      o = createObject('comment', {
        ...style, focusX: comment.focusX, focusY: comment.focusY, focusWidth: comment.focusWidth,
        focusHeight: comment.focusHeight, side: comment.side, commentX, commentY,
        commentWidth: comment.commentWidth, commentHeight: height, text, lines, fontSize: size,
      });
    } else {
      o = createObject('text', {
        ...style, background: ed.background, x: ed.x, y: ed.y, text, lines, fontSize: size, measuredWidth, measuredHeight,
      });
    }
    this._snapshot();
    this.objects.push(o);
    this.redrawAll();
    this._drawOverlay();
  },

  // Opens a text, bubble or comment (already taken out of the list) in the editor again.
  reopen(o) {
    if (o.color) this._color = o.color;
    if (o.fillColor) this._fillColor = o.fillColor;
    if (o.lineWidth) this._lineWidth = o.lineWidth;
    let ta;
    if (o.type === 'text') {
      this._reopenBackground = Boolean(o.background);
      ta = this.openEditor(o.x, o.y, null, o.text);
    } else if (o.type === 'bubble') {
      this.pendingBubble = {
        targetX: o.targetX, targetY: o.targetY, textX: o.textX, textY: o.textY,
        textWidth: o.textWidth, textHeight: o.textHeight, fixed: true,
      };
      ta = this.openEditor(o.textX + 8, o.textY + 6, { width: Math.max(20, o.textWidth - 16), height: Math.max(20, o.textHeight - 12) }, o.text);
    } else if (o.type === 'comment') {
      this.commentData = {
        focusX: o.focusX, focusY: o.focusY, focusWidth: o.focusWidth, focusHeight: o.focusHeight, side: o.side,
        commentX: o.commentX, commentY: o.commentY, commentWidth: o.commentWidth, commentHeight: o.commentHeight,
      };
      ta = this.openEditor(o.commentX + 8, o.commentY + 6, { width: o.commentWidth - 16, height: o.commentHeight - 12 }, o.text);
    } else return;
    ta.dispatchEvent(new Event('input'));
    ta.setSelectionRange(ta.value.length, ta.value.length);
    this._drawOverlay();
  },
});

// ---- the emoji picker ----------------------------------------------------------------------

Object.assign(TessivarCanvas.prototype, {
  _buildPicker() {
    const picker = document.createElement('div');
    picker.className = 'emoji-picker';
    picker.hidden = true;
    const search = document.createElement('input');
    search.className = 'emoji-picker__search';
    search.type = 'search';
    search.placeholder = 'Search';
    search.autocomplete = 'off';
    search.spellcheck = false;
    const body = document.createElement('div');
    body.className = 'emoji-picker__body';
    picker.append(search, body);
    for (const type of ['pointerdown', 'mousedown', 'click', 'wheel']) picker.addEventListener(type, (e) => e.stopPropagation());
    search.addEventListener('input', () => this._renderPicker());
    search.addEventListener('keydown', (e) => {
      e.stopPropagation();
      if (e.key === 'Escape') {
        e.preventDefault();
        this.closeEmojiPicker();
      } else if (e.key === 'Enter') {
        e.preventDefault();
        body.querySelector('.emoji-picker__option')?.click();
      }
    });
    this._picker = picker;
    this._pickerSearch = search;
    this._pickerBody = body;
    this.appendChild(picker);
  },

  openEmojiPicker(x, y) {
    if (!this._picker) this._buildPicker();
    this.pendingEmoji = null;
    this._picker.hidden = false;
    this._pickerSearch.value = '';
    this._renderPicker();
    const anchor = Number.isFinite(x) && Number.isFinite(y) && x >= 0 && y >= 0 ? { x, y } : { x: this.width / 2, y: this.height / 2 };
    const clampAxis = (v, size, room) => Math.max(PICKER_MARGIN, Math.min(v, room - size - PICKER_MARGIN));
    this._picker.style.left = clampAxis(anchor.x + 16, this._picker.offsetWidth, this.clientWidth) + 'px';
    this._picker.style.top = clampAxis(anchor.y + 16, this._picker.offsetHeight, this.clientHeight) + 'px';
    this._pickerSearch.focus({ preventScroll: true });
    this._drawOverlay();
  },

  closeEmojiPicker() {
    if (!this._picker || this._picker.hidden) return false;
    this._picker.hidden = true;
    return true;
  },

  cancelEmojiPlacement() {
    const had = Boolean(this.pendingEmoji);
    this.pendingEmoji = null;
    const closed = this.closeEmojiPicker();
    if (had) this._drawOverlay();
    return had || closed;
  },

  _renderPicker() {
    const body = this._pickerBody;
    body.replaceChildren();
    const query = this._pickerSearch.value.trim().toLowerCase();
    const section = (title, entries) => {
      const head = document.createElement('div');
      head.className = 'emoji-picker__section-title';
      head.textContent = title;
      const grid = document.createElement('div');
      grid.className = 'emoji-picker__grid';
      for (const entry of entries) {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'emoji-picker__option';
        b.textContent = entry.emoji;
        b.title = entry.terms;
        b.setAttribute('aria-label', entry.terms);
        b.addEventListener('click', () => this.pickEmoji(entry.emoji));
        grid.appendChild(b);
      }
      body.append(head, grid);
    };
    if (!query) {
      if (this.recentEmojis.length) {
        section('Recent', this.recentEmojis.map((r) => ENTRY_BY_EMOJI.get(r.emoji) ?? { emoji: r.emoji, terms: r.emoji, search: r.emoji }));
      }
      section('All', EMOJI_ENTRIES.slice(0, RESULT_LIMIT));
      return;
    }
    const results = searchEmoji(query);
    if (results.length) section('Matches', results);
    else {
      const empty = document.createElement('div');
      empty.className = 'emoji-picker__empty';
      empty.textContent = 'No matches';
      body.appendChild(empty);
    }
  },

  pickEmoji(emoji) {
    const list = [{ emoji, lastUsed: Date.now() }, ...this.recentEmojis.filter((r) => r.emoji !== emoji)];
    this.recentEmojis = list.sort((a, b) => b.lastUsed - a.lastUsed).slice(0, RECENT_MAX);
    try {
      localStorage.setItem(RECENT_KEY, JSON.stringify(this.recentEmojis));
    } catch {
      // the list keeps working in memory
    }
    this.closeEmojiPicker();
    const at = this._cursor.x >= 0 ? this._cursor : { x: this.width / 2, y: this.height / 2 };
    this.pendingEmoji = { type: 'emoji', emoji, x: at.x, y: at.y, lineWidth: this._lineWidth, fontSize: emojiSizeFor(this._lineWidth) };
    this._drawOverlay();
  },

  placeEmoji(x, y) {
    const pending = this.pendingEmoji;
    this.pendingEmoji = null;
    const lineWidth = pending?.lineWidth ?? this._lineWidth;
    const o = createObject('emoji', {
      color: this._color,
      lineWidth,
      emoji: pending?.emoji,
      x,
      y,
      fontSize: pending?.fontSize ?? emojiSizeFor(lineWidth),
    });
    this._snapshot();
    this.objects.push(o);
    this.redrawAll();
    this._drawOverlay();
  },
});

if (!customElements.get('tessivar-canvas')) customElements.define('tessivar-canvas', TessivarCanvas);

// Objects read back from a stored session: shallow copies, new ids start past the largest
// restored one. A stored blur region has no pixels (its canvas was written as {}); every region is
// blurred again over the current background before anything is drawn, so the capture under it
// never shows.
TessivarCanvas.prototype.restoreObjects = function restoreObjects(list) {
  this.objects = list
    .filter((o) => o && typeof o === 'object' && !Array.isArray(o))
    .map((o) => {
      const copy = { ...o };
      if (!(copy.blurCanvas instanceof HTMLCanvasElement)) delete copy.blurCanvas;
      return copy;
    });
  for (const o of this.objects) {
    if (Number.isFinite(o.id) && o.id >= nextObjectId) nextObjectId = Math.floor(o.id) + 1;
  }
  this.selection.clear();
  this.refreshBlurs();
};

// Recomputes every blur region's pixels from its rectangle.
TessivarCanvas.prototype.refreshBlurs = function refreshBlurs() {
  for (const o of this.objects) {
    if (o.type !== 'blur') continue;
    const r = norm(o.x, o.y, o.width, o.height);
    const [x, y, w, h] = [r.x, r.y, r.width, r.height].map(Math.round);
    o.blurCanvas = w >= 4 && h >= 4 ? this.computeBlur(x, y, w, h, o.id) : undefined;
  }
  this.redrawAll();
};

// Takes an image that has already loaded (or any drawable) as the background.
TessivarCanvas.prototype.setBackground = function setBackground(img) {
  this._background = img;
  this._drawBackground();
  this.redrawAll();
};

// The capture shown now (null when none), and dropping it so the canvas shows only its plain fill.
TessivarCanvas.prototype.currentBackground = function currentBackground() {
  return this._background;
};

TessivarCanvas.prototype.clearBackground = function clearBackground() {
  this.setBackground(null);
};
