// The shop's own label helpers. This formatPrice is ours, not the package's.
export function formatPrice(label: string, cents: number): string {
  return label + ": " + (cents / 100).toFixed(2);
}
