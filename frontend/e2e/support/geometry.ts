import type { Locator, Page } from '@playwright/test';

// Layout facts read from the page as it is drawn.

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function intersects(a: Box, b: Box): boolean {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

export async function boxesOf(locator: Locator): Promise<Box[]> {
  const boxes: Box[] = [];
  for (const element of await locator.all()) {
    const box = await element.boundingBox();
    if (box && box.width > 0 && box.height > 0) boxes.push(box);
  }
  return boxes;
}

// Whether the element's centre is inside the window and the element itself
// (or something inside it) is what a click there would reach.
export async function reachable(locator: Locator): Promise<boolean> {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x > window.innerWidth || y > window.innerHeight) return false;
    const hit = document.elementFromPoint(x, y);
    return (
      hit !== null && (el === hit || el.contains(hit) || (el as HTMLLabelElement).control === hit || hit.contains(el))
    );
  });
}

// sRGB colour from a computed CSS colour ("rgb(…)", "rgba(…)", "color(srgb …)").
export interface Rgba {
  r: number;
  g: number;
  b: number;
  a: number;
}

function luminance({ r, g, b }: Rgba): number {
  const channel = (v: number) => {
    const c = v / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
}

// The WCAG contrast ratio of two opaque colours.
export function contrast(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The computed text colour and background colour of an element, both as the
// browser resolves them (no colour-mix left).
export async function colours(locator: Locator): Promise<{ color: Rgba; background: Rgba }> {
  return locator.evaluate((el) => {
    // A canvas pixel gives the colour in sRGB bytes whatever the CSS form.
    const canvas = document.createElement('canvas');
    canvas.width = 1;
    canvas.height = 1;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx) throw new Error('no 2d context');
    const read = (css: string) => {
      ctx.clearRect(0, 0, 1, 1);
      ctx.fillStyle = css;
      ctx.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = ctx.getImageData(0, 0, 1, 1).data;
      // The alpha of the colour itself, not of the canvas pixel's rounding.
      const alpha = /rgba|\/|color\(/.test(css) ? (a ?? 0) / 255 : 1;
      return { r: r ?? 0, g: g ?? 0, b: b ?? 0, a: alpha };
    };
    const style = getComputedStyle(el);
    return { color: read(style.color), background: read(style.backgroundColor) };
  });
}

export async function screenshot(page: Page, file: string): Promise<void> {
  await page.screenshot({ path: file, animations: 'disabled' });
}
