// The meeting prep views' texts, and the requests they send to the prep chat.
export const PREP_TEXT = {
  newMeeting: 'New Meeting',
  briefingLine: 'Meeting Briefing',
  titlePlaceholder: 'Meeting title...',
  tabKnowledge: 'Briefing & Knowledge',
  tabSchedule: 'Schedule Details',
  scheduleLine: 'Set the scheduling parameters and sync to your calendar.',
  selectCalendar: 'Select calendar...',
  defaultCalendar: 'Google Calendar',
  attendeesPlaceholder: 'Type name to search contacts or add custom attendee...',
  videoPlaceholder: 'e.g. https://meet.example.com/team-sync',

  noBriefing: 'No briefing yet',
  noBriefingLine: 'Generate a briefing from research and knowledge, or chat with the agent to add context first.',
  autoUpdates: 'Briefing auto-updates as research completes',
  updatePlaceholder: 'Update a fact, correct something, or add context...',

  deepen: (title: string) =>
    `Research more about "${title}" and add depth to that section of the briefing. Look for recent data, specific details, and angles I should know. Update the section with what you find.`,
  rephrase: (title: string, style: string) =>
    `Rephrase the "${title}" section of the briefing. Style: ${style}. Keep the same information but change the language. Update the section directly.`,
  addToBriefing: (entity: string, attribute: string, value: string) =>
    `Add this to the meeting briefing with relevant context for why it matters: ${entity} - ${attribute}: ${value}`,
  digDeeper: (entity: string, attribute: string, value: string) =>
    `Dig deeper into this: ${entity} ${attribute} is "${value}". Research related angles, recent news, connected topics, and anything that would help me sound informed about this in the meeting. Store what you find.`,
} as const;

export const REPHRASE_STYLES: readonly { label: string; style: string }[] = [
  { label: 'More concise', style: 'Make it shorter and punchier — half the words, same impact' },
  { label: 'More detailed', style: 'Expand with specifics, examples, and supporting evidence' },
  { label: 'More confident', style: 'Assertive and direct — like someone who owns the room' },
  { label: 'More casual', style: 'Conversational tone — like explaining to a friend over coffee' },
  { label: 'More strategic', style: 'Frame everything around business impact and decision-making' },
];
