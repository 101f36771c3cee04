import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// Vitest runs without globals, so Testing Library cannot register its own clean-up.
afterEach(cleanup);

// Waits end as soon as their condition holds; the longer limit only serves a busy machine, where
// the page's first screens take seconds to draw in jsdom.
configure({ asyncUtilTimeout: 5000 });
