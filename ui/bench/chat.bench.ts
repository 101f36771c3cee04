// The chat side panel's history text of a long conversation: built on every send from the
// whole list on screen, so its cost grows with the conversation, not with the 20 messages sent.
import { bench, describe } from 'vitest';
import { historyText, type ChatMsg } from '../src/views/chat/chatModel';

const messages: ChatMsg[] = Array.from({ length: 1000 }, (_, i) => ({
  role: i % 25 === 0 ? 'system' : i % 2 ? 'assistant' : 'user',
  content: `Message ${i}: what did we decide about the launch date, and who owns the follow-up with the vendor?`,
  timestamp: new Date(1_700_000_000_000 + i * 1000).toISOString(),
}));

if (historyText(messages).split('\n').length !== 20) throw new Error('history text holds the wrong number of messages');

describe('chat panel', () => {
  bench('history text of 1,000 messages', () => {
    historyText(messages);
  });
});
