import { debounce } from "@acme/widgets";
import { formatPrice, debounce as ownDebounce } from "./prices";

export class Cart {
  total = 0;
  /** Le total affiché : voir {@link Cart#total}. */
  label(): string {
    return "Total : " + formatPrice(this.total);
  }
}

/* 日本語版 */ export const onResize = debounce(() => new Cart().label(), 100);
export const banner = "🎉 Soldes ! " + formatPrice(500);
export const note = "Prix réduit à " + formatPrice(250) + " — voilà";
export const saved = "保存しました"; export const onSave = debounce(() => saved, 300);
/* 画面に表示される価格の書式はこちらで決まります */ export { formatPrice };
