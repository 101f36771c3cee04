import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// Vitest runs without globals, so Testing Library cannot register its own clean-up.
afterEach(cleanup);

// The suite shares the machine with builds and other suites: view changes that wait for an exit
// animation can take over a second there. Waits still end as soon as the element shows.
configure({ asyncUtilTimeout: 5000 });
