// The title of a session, looked up once per session; empty until known, with no session, or
// when the lookup fails. An answer for a session no longer shown is dropped.
import { useEffect, useState } from 'react';
import { invoke } from '../ipc';
import { logFailed } from '../logFailed';

export function useSessionTitle(sessionId: string | null): string {
  const [title, setTitle] = useState('');
  useEffect(() => {
    setTitle('');
    if (sessionId === null) return;
    let current = true;
    invoke('get_session_info', { sessionId })
      .then((info) => {
        if (current && typeof info?.title === 'string' && info.title !== '') setTitle(info.title);
      })
      .catch(logFailed('get_session_info'));
    return () => {
      current = false;
    };
  }, [sessionId]);
  return title;
}
