// The folder the core reads speech model files from, asked for only while a view needs to say
// where one goes; null until the core answers (or when it cannot say).
import { useEffect, useState } from 'react';
import { invoke } from '../ipc';
import { logFailed } from '../logFailed';

export function useSpeechModelFolder(wanted: boolean): string | null {
  const [folder, setFolder] = useState<string | null>(null);
  useEffect(() => {
    if (!wanted) return;
    let live = true;
    invoke('ensure_accuracy_model').then(
      (answer) => live && setFolder(answer?.models_dir || null),
      logFailed('ensure_accuracy_model'),
    );
    return () => {
      live = false;
    };
  }, [wanted]);
  return folder;
}
