// The live view's word that the live transcript is not keeping up, on the real program in
// headless mode, signed in, on the private sound server with the tiny whisper model made as slow
// as a decode that never ends (every encoder pass held back ten minutes): once speech plays the
// lane's first decode holds the loop, and the lane's audio waits. The page says the captions are
// behind while it waits, from the audio waiting, not from a decode that finished.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { tmpdir } from 'node:os';
import { test } from 'node:test';
import { recordingBrowserFixture, recordingSkip, screenshotTo, signedIn, sql, startProgram, waitFor } from './harness.mjs';
import { MainWindow } from './pages/mainWindow.mjs';

const program = process.env.QV_PROGRAM;
const testData = process.env.QV_TEST_DATA;
const artifacts = path.join(process.env.QV_E2E_ARTIFACTS ?? tmpdir(), 'lane-lag');
const skip = recordingSkip(program, testData);
const fx = recordingBrowserFixture(testData, skip);

// The notice names the lag from 12 s of waiting audio; a bound for a loaded machine, not a figure.
const kNoticeMs = 90_000;

test('a lane that gets no decode is shown behind while its audio waits', { skip }, async () => {
  fx.core = await startProgram(program, fx.paths.home, {
    env: { QUORVANE_FORCED_ALIGN: '0', QEL_ENCODER_PASS_DELAY_MS: '600000' },
  });
  const page = await fx.browser.newPage({ viewport: { width: 1400, height: 860 } });
  const main = new MainWindow(page);
  await page.goto(fx.core.address);
  await signedIn(page);

  await main.meetNow().click();
  await main.liveCaption().waitFor();
  const started = await main.answerTo('start_session');
  assert.equal(started.status, 200, started.text);
  const sessionId = JSON.parse(started.text);
  await waitFor(() => fx.core.log.includes('Audio capture started'), 'the capture', 30000);

  // Speech into the speakers the system lane records, again and again until the page speaks.
  let playing = true;
  const speech = path.join(testData, 'speech-16k.wav');
  const loop = (async () => {
    while (playing) {
      const player = spawn('paplay', ['-d', 'meet', speech], { stdio: 'ignore' });
      await new Promise((resolve) => player.once('exit', resolve));
    }
  })();
  try {
    const notice = page.getByText(/^Live captions are \d+ s behind/);
    await notice.waitFor({ timeout: kNoticeMs });
    const text = await notice.textContent();
    assert.match(text, /this computer transcribes slower than people speak\. The full transcript is made after the meeting\.$/);
    assert.doesNotMatch(text, /skipped/, 'nothing was skipped: the audio only waits');
    await screenshotTo(artifacts, page, 'behind.png');
    // It is the live lane that waits, not a stored row's gap: no live row was decoded.
    assert.equal(sql(fx.paths.dbPath, `SELECT COUNT(*) FROM segments WHERE session_id = '${sessionId}'`)[0], '0');
  } finally {
    playing = false;
    await loop;
  }
});
