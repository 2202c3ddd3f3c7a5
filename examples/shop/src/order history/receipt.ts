import { formatPrice } from "@shopkit/money";
import { legacyTax } from "../tax";

// Printed receipts still show the old price format.
export function receiptLine(cents: number): string {
  return formatPrice(cents) + " (tax " + formatPrice(legacyTax(cents)) + ")";
}
