import { formatMoney } from "@shopkit/money";
import { formatPrice } from "./labels";
import { summary, Item } from "./cart";

export function checkout(items: Item[]): string[] {
  return [summary(items), formatPrice("Shipping", 499), formatMoney(1999, "EUR")];
}
