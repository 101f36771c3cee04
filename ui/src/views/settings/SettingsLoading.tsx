// What the settings view shows while its code arrives, the first time it is opened.
export function SettingsLoading() {
  return (
    <section aria-label="Settings" className="flex h-full flex-1 items-center justify-center">
      <p className="t-caption">Loading Settings...</p>
    </section>
  );
}
