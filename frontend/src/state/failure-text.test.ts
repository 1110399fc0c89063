import { afterEach, describe, expect, it } from 'vitest';
import { i18n } from '@/i18n/i18n';
import { describeFailure, readSourcePathWith } from './failure-text';
import { describeError } from './user-message';

afterEach(async () => {
  await i18n.changeLanguage('en');
});

// Technical texts as the back end and its tools write them.
const cases: [string, string, string][] = [
  [
    'store: extracting audio: ffmpeg extract-audio failed (exit 1): Output file #0 does not contain any stream',
    'This video has no audio track, so there is nothing to transcribe. Choose a video with sound.',
    'В этом видео нет звуковой дорожки, поэтому распознавать нечего. Выберите видео со звуком.',
  ],
  [
    'store: probing video: ffmpeg probe failed (exit 1): /v/broken.mp4: Invalid data found when processing input',
    'This video cannot be read. It may be damaged, or in a format FFmpeg does not support.',
    'Это видео не удаётся прочитать. Возможно, файл повреждён или его формат не поддерживается FFmpeg.',
  ],
  [
    'store: creating output dir: mkdir /srv/out: Permission denied',
    'Zelmar cannot write to the output folder. Choose another folder or check its permissions.',
    'Zelmar не может записывать в папку для результатов. Выберите другую папку или проверьте права доступа.',
  ],
  [
    'renderer: promoting video: write /out/clip_001.mp4: No space left on device',
    'The disk is full. Free some space and try again.',
    'Диск заполнен. Освободите место и попробуйте снова.',
  ],
  [
    'store: another process is rendering this project',
    'Another Zelmar window or zelmar-cli is rendering clips of this project. Wait for it to finish, then render again.',
    'Другое окно Zelmar или zelmar-cli сейчас отрисовывает клипы этого проекта. Дождитесь окончания и запустите отрисовку снова.',
  ],
  [
    'store: transcribing: Server unavailable',
    'The speech service cannot be reached. Check your connection and try again.',
    'Сервис распознавания речи недоступен. Проверьте подключение и попробуйте снова.',
  ],
  [
    'store: transcribing: The speech recogniser is busy; try again shortly (retry in 10 seconds)',
    'The speech service is busy with another transcription. Try again in 10 seconds.',
    'Сервис распознавания речи занят другой расшифровкой. Повторите попытку через 10 секунд.',
  ],
  [
    'store: transcribing: The speech recogniser is busy; try again shortly (retry in 1 seconds)',
    'The speech service is busy with another transcription. Try again in 1 second.',
    'Сервис распознавания речи занят другой расшифровкой. Повторите попытку через 1 секунду.',
  ],
  [
    'store: transcribing: Login required',
    'Your sign-in has expired. Go Home and sign in again.',
    'Срок входа истёк. Вернитесь на главный экран и войдите снова.',
  ],
  [
    'ffmpegsetup: ffmpeg is not ready: install FFmpeg in setup',
    'FFmpeg is not ready. Go Home and set up video processing.',
    'FFmpeg не готов. Вернитесь на главный экран и настройте обработку видео.',
  ],
  [
    'Could not save login securely; restart will require sign-in',
    'Your sign-in could not be kept in the system keyring, so Zelmar will ask for it again after a restart. A Secret Service (GNOME Keyring or KeePassXC) keeps it.',
    'Не удалось сохранить вход в системной связке ключей, поэтому после перезапуска Zelmar снова попросит войти. Чтобы вход сохранялся, нужна служба Secret Service (GNOME Keyring или KeePassXC).',
  ],
  [
    'Audio exceeds 60-minute service limit',
    'This video has more than the 60 minutes of sound the speech service takes. Cut it into parts of an hour or less.',
    'Звук в этом видео длиннее 60 минут, которые принимает сервис распознавания речи. Разделите видео на части не длиннее часа.',
  ],
  [
    'store: transcribing: Audio exceeds service size limit',
    'This video has more than the 60 minutes of sound the speech service takes. Cut it into parts of an hour or less.',
    'Звук в этом видео длиннее 60 минут, которые принимает сервис распознавания речи. Разделите видео на части не длиннее часа.',
  ],
  [
    'store: invalid project manifest: json: syntax error at line 1',
    'This project file cannot be read. It may be damaged, or made by another program.',
    'Не удаётся прочитать этот файл проекта. Возможно, он повреждён или создан другой программой.',
  ],
  [
    'store: a job is already running',
    'Zelmar is still working on the current step. Wait for it to finish, or cancel it.',
    'Zelmar ещё выполняет текущий этап. Дождитесь его окончания или отмените его.',
  ],
  [
    'store: recalculate clips before rendering',
    'The clips no longer match the script. Recalculate them on Split before rendering.',
    'Клипы больше не соответствуют тексту. Пересчитайте их в разделе «Нарезка» перед рендерингом.',
  ],
  [
    'store: complete source, name, target length and output folder first',
    'First choose a video, a project name, a target clip length and an output folder.',
    'Сначала выберите видео, название проекта, целевую длину клипа и папку для результатов.',
  ],
  [
    'store: probing video: ffmpeg probe: ffmpeg probe failed (exit 1): /v/locked.mp4: Permission denied',
    'Zelmar cannot read the source video. Check that its permissions let you read it.',
    'Zelmar не может прочитать исходное видео. Проверьте, что права доступа позволяют его читать.',
  ],
  [
    'store: probing video: ffmpeg probe: ffmpeg probe failed (exit 1): /v/gone.mp4: No such file or directory',
    'The source video is no longer where it was. Put it back, or choose it again on Select.',
    'Исходного видео больше нет на прежнем месте. Верните его или выберите заново на шаге «Выбор».',
  ],
  [
    'bridge: StoreService.SetProject timed out after 30 s',
    "Zelmar's back end did not answer in time. Try again; if it keeps happening, restart Zelmar.",
    'Фоновая часть Zelmar не ответила вовремя. Попробуйте ещё раз; если это повторится, перезапустите Zelmar.',
  ],
  [
    'bridge: connection closed',
    "The connection to Zelmar's back end was lost. Try again; if it keeps happening, restart Zelmar.",
    'Связь с фоновой частью Zelmar прервалась. Попробуйте ещё раз; если это повторится, перезапустите Zelmar.',
  ],
  [
    'store: transcribing: The speech service stopped making progress',
    'The speech service stopped making progress on the transcription. Try again; if it keeps happening, restart the service.',
    'Сервис распознавания речи перестал продвигаться в расшифровке. Попробуйте ещё раз; если это повторится, перезапустите сервис.',
  ],
  [
    'store: transcribing: Speech recognition failed',
    "The speech recogniser failed on this audio. Try again; if it keeps happening, check the speech service's log.",
    'Распознавание речи не удалось для этого звука. Попробуйте ещё раз; если это повторится, посмотрите журнал сервиса распознавания.',
  ],
  [
    'store: select project.json to open a project',
    'To open a project, choose its project.json file.',
    'Чтобы открыть проект, выберите его файл project.json.',
  ],
  [
    "credentials file /home/ada/login.json: can be read or written by others (mode 0644); make it its owner's only: chmod 600 /home/ada/login.json",
    'Zelmar cannot use the sign-in file /home/ada/login.json: it must be a file of yours that only you can read and write (chmod 600 /home/ada/login.json). The details say what is wrong.',
    'Zelmar не может использовать файл входа /home/ada/login.json: это должен быть ваш файл, который можете читать и изменять только вы (chmod 600 /home/ada/login.json). Подробности объясняют, что не так.',
  ],
];

describe('describeFailure', () => {
  it.each(cases)('tells %j in the user’s words and keeps it as the details', async (text, english, russian) => {
    expect(describeFailure(text)).toEqual({ message: english, details: text });
    await i18n.changeLanguage('ru');
    expect(describeFailure(text)).toEqual({ message: russian, details: text });
  });

  it('tells a source that cannot be read from an output folder that cannot be written', () => {
    // FFmpeg words both alike, naming the file; the source is the project's.
    readSourcePathWith(() => '/v/film.mp4');
    try {
      const extract = 'store: extracting audio: ffmpeg extract-audio failed (exit 1): /v/film.mp4: Permission denied';
      expect(describeFailure(extract).message).toBe(
        'Zelmar cannot read the source video. Check that its permissions let you read it.',
      );
      const moved = 'renderer: clip 0: ffmpeg render failed (exit 1): /v/film.mp4: No such file or directory';
      expect(describeFailure(moved).message).toBe(
        'The source video is no longer where it was. Put it back, or choose it again on Select.',
      );
      const output = 'renderer: clip 0: ffmpeg render failed (exit 1): /out/clip_001.mp4: Permission denied';
      expect(describeFailure(output)).toEqual({
        message: 'Zelmar cannot write to the output folder. Choose another folder or check its permissions.',
        details: output,
      });
    } finally {
      readSourcePathWith(() => '');
    }
  });

  it('passes an unknown text through with no details', () => {
    for (const text of ['store: no job is running', 'Too much traffic (retry in 30 s)', '']) {
      expect(describeFailure(text)).toEqual({ message: text, details: '' });
    }
  });

  it('prefers the exact service texts, which need no details', () => {
    expect(describeError(new Error(' Server unavailable '))).toEqual({ message: 'Server unavailable', details: '' });
    expect(describeError(new Error('store: transcribing: Server unavailable')).details).toBe(
      'store: transcribing: Server unavailable',
    );
  });
});
