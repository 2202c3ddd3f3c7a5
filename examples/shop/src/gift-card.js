import { formatPrice } from "@shopkit/money";

export function giftCardLabel(cents) {
  return "Gift card worth " + formatPrice(cents);
}
