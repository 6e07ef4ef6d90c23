#!/usr/bin/env python3
"""Writes the emoji picker's table into static/components/canvas/emoji/table.js (between the
EMOJI TABLE markers): each emoji with its search terms, the lower-cased Unicode names of its
characters from Python's unicodedata. Run again only to change the table."""
import re
import unicodedata
from pathlib import Path

EMOJI = """😀 😃 😄 😁 😆 😅 🤣 😂 🙂 🙃 😉 😊 😇 🥰 😍 🤩 😘 😗 😚 😙 🥲 😋 😛 😜 🤪 😝 🤑 🤗 🤭 🫢 🫣 🤫 🤔 🫡 🤐 🤨 😐 😑 😶 🫥 😏 😒 🙄 😬 😮💨 🤥 😌 😔 😪 🤤 😴 😷 🤒 🤕 🤢 🤮 🤧 🥵 🥶 🥴 😵 🤯 🤠 🥳 🥸 😎 🤓 🧐 😕 🫤 😟 🙁 ☹️ 😮 😯 😲 😳 🥺 🥹 😦 😧 😨 😰 😥 😢 😭 😱 😖 😣 😞 😓 😩 😫 🥱 😤 😡 😠 🤬 😈 💀 ☠️ 💩 🤡 👻 👽 🤖 🎃 😺 😸 😹 😻 😼 😽 🙀 😿 😾 👋 🤚 🖐️ ✋ 🖖 🫱 🫲 🫳 🫴 👌 🤌 🤏 ✌️ 🤞 🫰 🤟 🤘 🤙 👈 👉 👆 👇 ☝️ 👍 👎 ✊ 👊 🤛 🤜 👏 🙌 🫶 🤲 🤝 🙏 ✍️ 💪 🧠 👀 👁️ 🫦 👄 👶 🧒 👦 👧 🧑 👨 👩 🧔 👴 👵 🙍 🙎 🙅 🙆 💁 🙋 🧏 🙇 🤦 🤷 🧑💻 🧑🔧 🧑🔬 🧑🎨 🧑🚀 👮 🕵️ 💂 🥷 👷 🤴 👸 🦸 🦹 🧙 🧚 🧛 🧜 🧞 🧟 🧌 🏃 🚶 🧍 🧎 🧘 🛌 🐶 🐱 🐭 🐹 🐰 🦊 🐻 🐼 🐻❄️ 🐨 🐯 🦁 🐮 🐷 🐸 🐵 🙈 🙉 🙊 🐔 🐧 🐦 🐤 🦆 🦅 🦉 🦇 🐺 🐗 🐴 🦄 🐝 🪱 🐛 🦋 🐌 🐞 🐜 🪰 🪲 🪳 🦟 🦗 🕷️ 🕸️ 🦂 🐢 🐍 🦎 🦖 🦕 🐙 🦑 🦐 🦞 🦀 🐡 🐠 🐟 🐬 🐳 🐋 🦈 🐊 🐅 🐆 🦓 🦍 🦧 🦣 🐘 🦛 🦏 🐪 🦒 🦘 🦬 🐂 🐄 🐎 🐖 🐏 🐑 🦙 🐐 🦌 🐕 🐈 🪶 🐓 🦃 🦤 🦢 🦩 🕊️ 🐇 🦝 🦨 🦡 🦫 🦦 🦥 🐁 🐿️ 🌵 🎄 🌲 🌳 🌴 🪵 🌱 🌿 ☘️ 🍀 🎍 🪴 🎋 🍃 🍂 🍁 🍄 🐚 🪨 🌾 💐 🌷 🌹 🥀 🌺 🌸 🌼 🌻 🌞 🌝 🌛 🌜 🌚 🌕 🌖 🌗 🌘 🌑 🌒 🌓 🌔 🌙 🌎 🪐 💫 ⭐ 🌟 ✨ ⚡ 🔥 💥 ☄️ ☀️ 🌤️ ⛅ 🌧️ ⛈️ 🌩️ ❄️ ☃️ 💧 🌊 🍏 🍎 🍐 🍊 🍋 🍌 🍉 🍇 🍓 🫐 🍈 🍒 🍑 🥭 🍍 🥥 🥝 🍅 🥑 🍆 🥔 🥕 🌽 🌶️ 🫑 🥒 🥬 🥦 🧄 🧅 🥜 🫘 🌰 🍞 🥐 🥖 🥨 🥯 🥞 🧇 🧀 🍖 🍗 🥩 🥓 🍔 🍟 🍕 🌭 🥪 🌮 🌯 🫔 🥙 🧆 🥚 🍳 🥘 🍲 🫕 🥗 🍿 🧈 🧂 🥫 🍱 🍘 🍙 🍚 🍛 🍜 🍝 🍠 🍢 🍣 🍤 🍥 🥮 🍡 🥟 🥠 🥡 🦪 🍦 🍧 🍨 🍩 🍪 🎂 🍰 🧁 🥧 🍫 🍬 🍭 🍮 🍯 🍼 ☕ 🫖 🍵 🍶 🍺 🍻 🥂 🍷 🥃 🍸 🍹 🧉 🧊 🥢 🍽️ 🍴 🥄 🔪 🏠 🏡 🏢 🏬 🏪 🏫 🏥 🏦 🏨 🏭 🏛️ ⛪ 🕌 🕍 ⛩️ 🕋 ⛲ ⛺ 🌁 🌃 🌄 🌅 🌆 🌇 🌉 ♨️ 🎠 🎡 🎢 💈 🎪 🚂 🚃 🚄 🚅 🚆 🚇 🚈 🚉 🚊 🚝 🚞 🚋 🚌 🚍 🚎 🚐 🚑 🚒 🚓 🚕 🚗 🚙 🛻 🚚 🚛 🚜 🏎️ 🏍️ 🛵 🚲 🛴 🛹 🛼 ✈️ 🛫 🛬 🪂 💺 🚁 🚟 🚠 🚡 🛰️ 🚀 🛸 🛶 ⛵ 🚤 🛥️ 🛳️ ⛴️ 🚢 ⚓ ⛽ 🚧 🚦 🚥 🚏 🗺️ 🗿 🗽 🗼 🏰 🏯 🏟️ 🎉 🎊 🎈 🎁 🎀 🎗️ 🎟️ 🎫 🏆 🥇 🥈 🥉 ⚽ 🏀 🏈 ⚾ 🥎 🎾 🏐 🏉 🎱 🏓 🏸 🥅 🏒 🏑 🥍 🏏 🥊 🥋 🎯 🎮 🕹️ 🎲 🧩 🎭 🎨 🧵 🧶 🎼 🎤 🎧 🎷 🎸 🎹 🎺 🎻 🥁 📱 💻 🖥️ ⌨️ 🖱️ 🖨️ 📷 📸 📹 🎥 📽️ 🎞️ 📞 ☎️ 📺 📻 🎙️ ⏰ ⌚ ⏱️ ⏲️ 🕰️ 💡 🔦 🕯️ 🧯 💸 💵 💰 💳 🧾 ✉️ 📧 📩 📤 📥 📦 📝 📋 📁 📂 📌 📍 📎 ✂️ 🔒 🔓 🔑 🔨 🪓 ⛏️ ⚒️ 🛠️ 🗡️ ⚔️ 🔫 🛡️ 🔧 🪛 🔩 ⚙️ 🧰 🧲 ⚖️ 🔗 ⛓️ 🧪 🔬 🔭 📡 💊 🩹 🩺 ❤️ 🧡 💛 💚 💙 💜 🖤 🤍 🤎 💔 ❣️ 💕 💞 💓 💗 💖 💘 💝 💟 ✅ ✔️ ☑️ ❌ ✖️ ❎ ➕ ➖ ➗ ‼️ ⁉️ ❓ ❔ ❕ ❗ ⚠️ 🚫 ⛔ ♻️ 🔰 ⬆️ ↗️ ➡️ ↘️ ⬇️ ↙️ ⬅️ ↖️ ↕️ ↔️ ↩️ ↪️ ⤴️ ⤵️ 🔃 🔄 ▶️ ⏸️ ⏹️ ⏺️ ⏭️ ⏮️ ⏩ ⏪ 🔴 🟠 🟡 🟢 🔵 🟣 ⚫ ⚪ 🟥 🟧 🟨 🟩 🟦 🟪 ⬛ ⬜"""

ZWJ = "\u200d"
VS16 = "\ufe0f"


def restore_joiners(token):
    # Sequences of several pictographs that lost their zero-width joiners are joined again.
    chars = [c for c in token if c != VS16]
    if len(chars) < 2:
        return token
    out = ZWJ.join(chars)
    return out + VS16 if token.endswith(VS16) else out


def terms(emoji):
    names = [unicodedata.name(c).lower() for c in emoji if c not in (ZWJ, VS16)]
    text = " ".join(names)
    text = re.sub(r"[^a-z0-9 ]+", " ", text)
    return re.sub(r" +", " ", text).strip()


def main():
    tokens = EMOJI.split()
    assert len(tokens) == 783, len(tokens)
    rows = [restore_joiners(t) for t in tokens]
    body = "\n".join(f"  [{e!r}, {terms(e)!r}]," for e in rows).replace("'", '"')
    path = Path(__file__).resolve().parent.parent / "static/components/canvas/emoji/table.js"
    src = path.read_text()
    start = src.index("// BEGIN EMOJI TABLE")
    end = src.index("// END EMOJI TABLE")
    block = "// BEGIN EMOJI TABLE (written by scripts/make-emoji-table.py)\nexport const EMOJI_TABLE = [\n" + body + "\n];\n"
    path.write_text(src[:start] + block + src[end:])


if __name__ == "__main__":
    main()
