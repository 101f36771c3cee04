// The account-service double for a Vitest file: started once, reset before each test with the
// fake core reset and the page pointed at it. Call at the top of a describe (or the file).
import { afterAll, beforeAll, beforeEach } from 'vitest';
import { startAccountDouble, type AccountDouble } from '../../e2e/support/accountDouble.mjs';
import { forgetAccountServiceBase } from '../account/accountService';
import { fakeCore } from './fakeCore';

export function useAccountDouble(): () => AccountDouble {
  let double: AccountDouble;
  beforeAll(async () => {
    double = await startAccountDouble();
  });
  afterAll(() => double.close());
  beforeEach(() => {
    fakeCore.reset();
    double.reset();
    forgetAccountServiceBase();
    fakeCore.setPageSettings({ accountServiceBase: double.url });
  });
  return () => double;
}
