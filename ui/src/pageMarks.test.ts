import { beforeEach, describe, expect, it, vi } from 'vitest';
import { forgetPageMarksSync, syncPageMarks, writeMark } from './pageMarks';
import { fakeCore } from './testing/fakeCore';

vi.mock('./ipc', async () => (await import('./testing/fakeCore')).ipcModule);

// The data folder's marks as the core keeps them.
function installFolder(marks: Record<string, string>) {
  fakeCore.install({
    get_page_marks: () => ({ ...marks }),
    set_page_mark: ({ key, value }) => {
      marks[String(key)] = String(value);
      return null;
    },
  });
  return marks;
}

beforeEach(() => {
  fakeCore.reset();
  localStorage.clear();
  forgetPageMarksSync();
});

describe('page marks', () => {
  it('takes the marks a window engine of this folder set, and gives the folder the ones only this engine has', async () => {
    const folder = installFolder({ 'qel-onboarding-complete': 'true', 'quorvane.lowspec.dismissed': 'true', 'quorvane.perms.mic': 'granted' });
    localStorage.setItem('quorvane.atmosphere', 'forest');
    localStorage.setItem('quorvane.perms.mic', 'denied');
    await syncPageMarks();
    expect(localStorage.getItem('qel-onboarding-complete')).toBe('true');
    expect(localStorage.getItem('quorvane.lowspec.dismissed')).toBe('true');
    // Changed here last: this engine's answer stands and the folder learns it.
    expect(localStorage.getItem('quorvane.perms.mic')).toBe('denied');
    expect(folder).toMatchObject({ 'quorvane.atmosphere': 'forest', 'quorvane.perms.mic': 'denied' });
    await syncPageMarks();
    expect(fakeCore.calls('get_page_marks')).toHaveLength(1);
  });

  it('leaves this engine as it was when the core cannot say', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    fakeCore.install({ get_page_marks: () => { throw new Error('Unknown command: get_page_marks'); } });
    localStorage.setItem('quorvane.atmosphere', 'forest');
    await syncPageMarks();
    expect(localStorage.getItem('quorvane.atmosphere')).toBe('forest');
    expect(fakeCore.calls('set_page_mark')).toEqual([]);
  });

  it('keeps only the once-set marks with the folder', () => {
    installFolder({});
    writeMark('qel-onboarding-complete', 'true');
    writeMark('quorvane.theme', 'dark');
    expect(localStorage.getItem('quorvane.theme')).toBe('dark');
    expect(fakeCore.calls('set_page_mark')).toEqual([{ key: 'qel-onboarding-complete', value: 'true' }]);
  });
});
