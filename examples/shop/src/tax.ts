// The old flat tax rule, kept until every caller moves to the new rates.
export function legacyTax(cents: number): number {
  return Math.round(cents * 0.2);
}
