// The web and mail addresses the user typed into a chat of this page. A link the model wrote
// opens at once only when its address is one of them; any other shows its whole address first,
// since the label and the address are both the model's choice and the address can carry what it
// read.
import { safeHref } from './components/richText';

const kTyped = new Set<string>();
const kAddress = /(?:https?:\/\/|mailto:)[^\s<>"'`]+/gi;
// A sentence's own punctuation after an address is not part of it.
const kTrailing = /[.,;:!?)\]]+$/;

export function rememberTypedAddresses(message: string): void {
  for (const found of message.match(kAddress) ?? []) {
    const href = safeHref(found.replace(kTrailing, ''));
    if (href !== null) kTyped.add(href);
  }
}

export function userTypedAddress(href: string): boolean {
  return kTyped.has(href);
}

// For tests: forgets every typed address.
export function forgetTypedAddresses(): void {
  kTyped.clear();
}
