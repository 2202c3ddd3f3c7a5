import { formatPrice, toCents } from "@shopkit/money";
import { legacyTax } from "./tax";

export interface Item {
  name: string;
  price: number;
}

export function total(items: Item[]): number {
  return items.reduce((sum, item) => sum + toCents(item.price), 0);
}

export function summary(items: Item[]): string {
  const cents = total(items);
  return "Total " + formatPrice(cents + legacyTax(cents));
}
