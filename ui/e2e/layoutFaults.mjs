// What the layout tests look for on screen, as one function of the page's DOM that a browser
// runs in the page (Chromium's evaluate, or WebKitGTK's through webkitPage.mjs): it may use
// nothing from outside itself.
//
// What is wrong with the layout on screen: sideways scrolling anywhere, content of the view
// painted past its right edge (under the chat panel), a view too narrow to read, controls the
// limited-hardware card lies over, and an empty input whose placeholder does not fit it.
export function layoutFaults(minWidth) {
  const faults = [];
  const name = (el) => `${el.tagName.toLowerCase()}${el.getAttribute('aria-label') ? `[${el.getAttribute('aria-label')}]` : ''}` +
    `.${[...el.classList].slice(0, 3).join('.')} "${(el.textContent ?? '').trim().slice(0, 40)}"`;
  const root = document.scrollingElement;
  if (root.scrollWidth > window.innerWidth + 1) faults.push(`the page scrolls sideways (${root.scrollWidth} > ${window.innerWidth})`);
  // A box that scrolls sideways, with the element that reaches furthest right inside it.
  for (const el of document.querySelectorAll('*')) {
    const style = getComputedStyle(el);
    if ((style.overflowX === 'auto' || style.overflowX === 'scroll') && el.scrollWidth > el.clientWidth + 1) {
      const edge = el.getBoundingClientRect().left + el.clientWidth;
      let widest = null;
      for (const inner of el.querySelectorAll('*')) {
        const r = inner.getBoundingClientRect();
        if (r.width > 0 && r.right > edge + 1 && (!widest || r.right > widest.getBoundingClientRect().right)) widest = inner;
      }
      faults.push(`${name(el)} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})${widest ? `, by ${name(widest)}` : ''}`);
    }
  }
  const view = document.querySelector('[data-view-area]');
  if (view) {
    const box = view.getBoundingClientRect();
    if (box.width < minWidth) faults.push(`the view is ${Math.round(box.width)} px wide, under ${minWidth}`);
    const clipped = (el) => {
      for (let p = el.parentElement; p && p !== view; p = p.parentElement) {
        const s = getComputedStyle(p);
        if (s.overflowX !== 'visible') return true;
      }
      return false;
    };
    for (const el of view.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || getComputedStyle(el).position === 'fixed') continue;
      if (r.right > box.right + 1 && !clipped(el)) faults.push(`${name(el)} runs ${Math.round(r.right - box.right)} px past the view`);
    }
  }
  // What of an element is on screen: its box cut by every box around it that clips (a control
  // scrolled out of its view lies under the card's place but is not covered by it).
  const shown = (el) => {
    let { left, top, right, bottom } = el.getBoundingClientRect();
    for (let p = el.parentElement; p; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const b = p.getBoundingClientRect();
      left = Math.max(left, b.left);
      top = Math.max(top, b.top);
      right = Math.min(right, b.right);
      bottom = Math.min(bottom, b.bottom);
    }
    return { left, top, right, bottom, width: right - left, height: bottom - top };
  };
  const card = document.querySelector('[data-hardware-warning]');
  if (card) {
    const c = card.getBoundingClientRect();
    for (const control of document.querySelectorAll('button, a, input, select, textarea, [role="button"]')) {
      if (card.contains(control)) continue;
      const r = shown(control);
      if (r.width <= 0 || r.height <= 0) continue;
      if (!(r.left < c.right && r.right > c.left && r.top < c.bottom && r.bottom > c.top)) continue;
      // Covered: the card is what is drawn where they meet (a panel over the card is not).
      const x = (Math.max(r.left, c.left) + Math.min(r.right, c.right)) / 2;
      const y = (Math.max(r.top, c.top) + Math.min(r.bottom, c.bottom)) / 2;
      if (card.contains(document.elementFromPoint(x, y))) faults.push(`the hardware card covers ${name(control)}`);
    }
  }
  // An empty input shows its placeholder whole: a text box by growing to it, a one-line field by
  // being wide enough for it.
  for (const el of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    const r = shown(el);
    if (r.width <= 0 || r.height <= 0 || el.value !== '' || el.placeholder === '') continue;
    const s = getComputedStyle(el);
    let cut;
    if (el.tagName === 'TEXTAREA') {
      cut = el.scrollHeight > el.clientHeight + 1;
    } else {
      const pen = document.createElement('canvas').getContext('2d');
      pen.font = s.font;
      cut = pen.measureText(el.placeholder).width > el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight) + 1;
    }
    if (cut) faults.push(`the placeholder of ${name(el)} does not fit: "${el.placeholder}"`);
  }
  return faults.slice(0, 12);
}
