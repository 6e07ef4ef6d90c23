// Finding emoji by words: each table row gains the words people also type for it, and a query
// ranks rows by whole-word, substring and in-order (fuzzy) matches. Recently used emoji are
// remembered in local storage.

import { EMOJI_TABLE } from './table.js';

export const RECENT_KEY = 'tessivar-recent-emojis';
export const RECENT_MAX = 24;
export const RESULT_LIMIT = 144;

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
export const ENTRY_BY_EMOJI = new Map(EMOJI_ENTRIES.map((e) => [e.emoji, e]));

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
