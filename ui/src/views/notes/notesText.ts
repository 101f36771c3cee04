// The notes views' texts, in one place.
export const NOTES_TEXT = {
  placeholder: 'Start writing. Type @qel anywhere for help.',
  linkPrompt: 'Paste a link',
  thinking: 'Thinking',
  loadingPage: 'Loading page...',
  noPage: 'Create a page to start writing.',
  noMatches: 'No matching notes.',
  searchPlaceholder: 'Search notes',
  notebook: 'Notebook',
  unreadable:
    'This page could not be read, so it is shown read-only and nothing is saved. Start over to write a new page in its place.',
  startOver: 'Start over',
  conflict: 'This page was changed elsewhere, so your latest edits are not saved yet.',
  reload: 'Reload',
  keepMine: 'Keep mine',
  createFolderFailed: (m: string) => `Could not create folder: ${m}`,
  moveFailed: (m: string) => `Could not move page: ${m}`,
  deleteFailed: (title: string, m: string) => `Could not delete "${title}": ${m}`,
  reloadAfterDeleteFailed: (title: string, m: string) => `Deleted "${title}" but reload failed: ${m}`,
} as const;
