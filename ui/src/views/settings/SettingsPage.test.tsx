import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ThemeProvider } from '../../components/ThemeProvider';
import { fakeCore } from '../../testing/fakeCore';
import { installMedia, resetPage } from '../../testing/media';
import { installSettingsCore, speechModel } from '../../testing/settings';
import { ATMOSPHERE_KEY } from '../../theme/theme';
import { PRESENCE_MODE_KEY } from '../../theme/presence';
import { ZOOM_KEY } from '../../theme/zoom';
import { onDeviceAi, SettingsPage, tabAfterKey } from './SettingsPage';

vi.mock('../../ipc', async () => (await import('../../testing/fakeCore')).ipcModule);

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

async function mount() {
  const onBack = vi.fn();
  render(
    <ThemeProvider>
      <SettingsPage models={[]} activeModel={null} onSwitchModel={vi.fn()} onModelsChanged={vi.fn()} llmStatus="idle" onBack={onBack} onSignOut={vi.fn()} />
    </ThemeProvider>,
  );
  await flush();
  await flush();
  return onBack;
}

const openTab = async (name: string) => {
  fireEvent.click(screen.getByRole('tab', { name }));
  await flush();
};

beforeEach(() => {
  fakeCore.reset();
  resetPage();
  installMedia();
  installSettingsCore();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('the settings view', () => {
  it('opens on Accounts with the tabs in order, and the back link calls back', async () => {
    const onBack = await mount();
    expect(screen.getAllByRole('tab').map((t) => t.textContent)).toEqual(['Accounts', 'Profile', 'Look', 'AI', 'About']);
    expect(screen.getByRole('tab', { name: 'Accounts' }).getAttribute('aria-selected')).toBe('true');
    expect(screen.getByRole('region', { name: 'Qel account' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Back to meetings' }));
    expect(onBack).toHaveBeenCalledTimes(1);
  });

  it('moves between the tabs with the arrow keys, Home and End, as one stop of the Tab key', async () => {
    await mount();
    const tab = (name: string) => screen.getByRole('tab', { name });
    expect(screen.getAllByRole('tab').map((t) => t.tabIndex)).toEqual([0, -1, -1, -1, -1]);
    tab('Accounts').focus();
    fireEvent.keyDown(tab('Accounts'), { key: 'ArrowRight' });
    expect(tab('Profile').getAttribute('aria-selected')).toBe('true');
    expect(document.activeElement).toBe(tab('Profile'));
    fireEvent.keyDown(tab('Profile'), { key: 'End' });
    expect(document.activeElement).toBe(tab('About'));
    expect([tabAfterKey('about', 'ArrowRight'), tabAfterKey('accounts', 'ArrowLeft'), tabAfterKey('ai', 'Home'), tabAfterKey('ai', 'a')])
      .toEqual(['accounts', 'about', 'accounts', null]);
  });

  it.each([
    { where: 'inside the shell', shell: true, want: '0.9.4' },
    { where: 'outside the shell', shell: false, want: '—' },
  ])('About shows the version $where', async ({ shell, want }) => {
    fakeCore.setInsideShell(shell);
    await mount();
    await openTab('About');
    expect(screen.getByLabelText('Version').textContent).toBe(want);
    expect(screen.getByLabelText('On-device AI').textContent).toBe('whisper.cpp + llama.cpp (gemma.gguf)');
    expect(fakeCore.calls('plugin:app|version')).toHaveLength(shell ? 1 : 0);
  });
});

describe('the About tab', () => {
  it.each([
    { what: 'a speech model and a language model file', config: { model_name: 'tiny-random' }, want: 'whisper.cpp (Whisper small) + llama.cpp (tiny-random)' },
    { what: 'no language model file', config: { model_name: '' }, want: 'whisper.cpp (Whisper small) + no language model file yet' },
  ])('names the engines and $what', ({ config, want }) => {
    expect(onDeviceAi([speechModel('small')], 'small', config)).toBe(want);
  });
});

describe('the Look tab', () => {
  it('marks Aurora without a stored atmosphere but keeps the default colours until a tile is pressed', async () => {
    await mount();
    await openTab('Look');
    expect(screen.getByRole('button', { name: 'Aurora Range' }).getAttribute('aria-pressed')).toBe('true');
    expect(document.documentElement.getAttribute('data-atmosphere')).toBeNull();
    expect(document.documentElement.style.getPropertyValue('--accent')).toBe('');

    fireEvent.click(screen.getByRole('button', { name: 'Ocean Horizon' }));
    expect(localStorage.getItem(ATMOSPHERE_KEY)).toBe('ocean');
    expect(document.documentElement.getAttribute('data-atmosphere')).toBe('ocean');
    expect(document.documentElement.style.getPropertyValue('--accent')).not.toBe('');
    expect(screen.getByRole('button', { name: 'Ocean Horizon' }).getAttribute('aria-pressed')).toBe('true');
    expect(screen.getByRole('button', { name: 'Aurora Range' }).getAttribute('aria-pressed')).toBe('false');
  });

  it('reads the zoom, keeps 0.8 at the bottom and follows zoom changes made elsewhere', async () => {
    localStorage.setItem(ZOOM_KEY, '0.8');
    await mount();
    await openTab('Look');
    const slider = screen.getByRole('slider', { name: 'Text size' }) as HTMLInputElement;
    expect(screen.getByText('80%')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Zoom out' }));
    expect(localStorage.getItem(ZOOM_KEY)).toBe('0.8');
    expect(slider.value).toBe('0.8');

    act(() => {
      window.dispatchEvent(new CustomEvent('app-zoom:change', { detail: { zoom: 1.25 } }));
    });
    expect(slider.value).toBe('1.25');
    expect(screen.getByText('125%')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Reset zoom' }));
    expect(screen.getByText('100%')).toBeTruthy();
  });

  it('stores the presence mode a card names and marks it active', async () => {
    await mount();
    await openTab('Look');
    const presence = within(screen.getByRole('region', { name: 'Qel presence' }));
    fireEvent.click(presence.getByRole('button', { name: /Playful/ }));
    expect(localStorage.getItem(PRESENCE_MODE_KEY)).toBe('playful');
    expect(presence.getByRole('button', { name: /Playful/ }).getAttribute('aria-pressed')).toBe('true');
    expect(presence.getByRole('button', { name: /Playful/ }).textContent).toContain('Active');
  });

  it('sets the theme mode through the provider', async () => {
    await mount();
    await openTab('Look');
    fireEvent.click(screen.getByRole('button', { name: 'Light' }));
    expect(localStorage.getItem('quorvane-theme')).toBe('light');
    expect(screen.getByRole('button', { name: 'Light' }).getAttribute('aria-pressed')).toBe('true');
  });
});

describe('the Profile tab', () => {
  it('fills the fields from the list and saves a trimmed value on blur, spaces as empty', async () => {
    fakeCore.install({ get_user_profile: () => [{ key: 'name', value: 'Pat' }, { key: 'company', value: 'Acme' }] });
    await mount();
    await openTab('Profile');
    const name = screen.getByRole('textbox', { name: 'Name' }) as HTMLInputElement;
    expect(name.value).toBe('Pat');
    expect((screen.getByRole('textbox', { name: 'Company' }) as HTMLInputElement).value).toBe('Acme');

    fireEvent.change(name, { target: { value: '  Pat Lee  ' } });
    fireEvent.blur(name);
    expect(name.value).toBe('Pat Lee');
    expect(screen.getByText('Saving...')).toBeTruthy();
    await flush();
    expect(screen.getByText('Saved')).toBeTruthy();
    await advance(1799);
    expect(screen.getByText('Saved')).toBeTruthy();
    await advance(1);
    expect(screen.queryByText('Saved')).toBeNull();

    const role = screen.getByRole('textbox', { name: 'Role' });
    fireEvent.change(role, { target: { value: '   ' } });
    fireEvent.blur(role);
    await flush();
    expect(fakeCore.calls('update_user_profile')).toEqual([{ key: 'name', value: 'Pat Lee' }, { key: 'role', value: '' }]);
  });

  it('drops the saving line quietly when the save fails', async () => {
    fakeCore.install({ update_user_profile: () => { throw new Error('database is locked'); } });
    await mount();
    await openTab('Profile');
    const name = screen.getByRole('textbox', { name: 'Name' });
    fireEvent.change(name, { target: { value: 'Pat' } });
    fireEvent.blur(name);
    await flush();
    expect(screen.queryByText('Saving...')).toBeNull();
    expect(screen.queryByText('Saved')).toBeNull();
  });
});

describe('the update card', () => {
  const card = () => within(screen.getByRole('region', { name: 'Software Update' }));

  it('follows "update://status": downloading, then up to date', async () => {
    await mount();
    expect(card().getByText('Check if a newer version of Qel is available for installation.')).toBeTruthy();
    expect(card().getByText('Current Version: 0.9.4')).toBeTruthy();
    act(() => fakeCore.push('update://status', { status: 'Downloading', version: '1.2.3', error: null }));
    const button = card().getByRole('button', { name: 'Downloading...' }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(card().getByText('Downloading version 1.2.3 in the background...')).toBeTruthy();
    act(() => fakeCore.push('update://status', { status: 'UpToDate', version: null, error: null }));
    expect(card().getByText('Up to date')).toBeTruthy();
    expect(card().getByText('You are running the latest version of Qel.')).toBeTruthy();
    expect((card().getByRole('button', { name: 'Check Now' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it.each([
    // A build without an update service tried nothing: the card must not say an update failed.
    ['a build with no update service', new Error('Updater plugin not configured: no update-signing public key in this build'),
      'Updates are not set up in this build of Qel.', 'Updater plugin not configured: no update-signing public key in this build'],
    ['a failed command', new Error('Application cache folder: permission denied'),
      'Failed to complete update process.', 'Application cache folder: permission denied'],
    ['a failed check', { status: 'Failed', version: null, error: 'Check failed: connection refused' },
      'Failed to complete update process.', 'Check failed: connection refused'],
  ])('shows %s with the core\'s text', async (_what, outcome, line, alert) => {
    let answer!: (v: unknown) => void;
    let refuse!: (v: unknown) => void;
    fakeCore.install({
      manual_check_for_updates: () => new Promise((resolve, reject) => { answer = resolve; refuse = reject; }),
    });
    await mount();
    fireEvent.click(card().getByRole('button', { name: 'Check Now' }));
    expect((card().getByRole('button', { name: 'Checking...' }) as HTMLButtonElement).disabled).toBe(true);
    if (outcome instanceof Error) refuse(outcome);
    else answer(outcome);
    await flush();
    expect(card().getByText(line)).toBeTruthy();
    expect(card().getByRole('alert').textContent).toBe(alert);
    expect(card().getByRole('button', { name: 'Check Now' })).toBeTruthy();
  });

  it('offers the restart once staged, and shows a refusal', async () => {
    fakeCore.install({
      manual_check_for_updates: () => ({ status: 'ReadyToRestart', version: '2.0.0', error: null }),
      relaunch_for_update: () => { throw new Error('Cannot restart while a meeting is being recorded'); },
    });
    await mount();
    fireEvent.click(card().getByRole('button', { name: 'Check Now' }));
    await flush();
    expect(card().getByText('Update ready')).toBeTruthy();
    expect(card().getByText('Version 2.0.0 has been downloaded and staged. Click restart to apply.')).toBeTruthy();
    fireEvent.click(card().getByRole('button', { name: 'Restart & Install' }));
    await flush();
    expect(fakeCore.calls('relaunch_for_update')).toHaveLength(1);
    expect(card().getByRole('alert').textContent).toBe('Cannot restart while a meeting is being recorded');
  });
});
