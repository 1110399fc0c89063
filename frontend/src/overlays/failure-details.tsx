import { useTranslation } from 'react-i18next';
import './failure-details.css';

// The technical text behind a message in the user's words, folded away.
export function FailureDetails({ text }: { text: string | undefined }) {
  const { t } = useTranslation();
  if (text === undefined || text === '') return null;
  return (
    <details className="failure-details">
      <summary>{t('errors.details')}</summary>
      <pre className="failure-details-text">{text}</pre>
    </details>
  );
}
