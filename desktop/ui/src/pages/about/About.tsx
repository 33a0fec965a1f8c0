import { useEffect, useState } from 'react';
import styled from 'styled-components';
import { Header } from '../../components/Header';
import { Button, Modal, Row, ScrollContainer } from '../../components/base';
import { getVersion, openUrl } from '../../ipc';
import type { Attribution } from '../../types';
import { loadAttributions } from '../../utils/resources';

const Version = styled.p`
  text-align: center;
`;

const Section = styled.div`
  margin-top: 32px;
`;

const Entry = styled.div`
  margin-bottom: 2em;
`;

const Name = styled.p`
  color: ${({ theme }) => theme.colors.white};
  font-weight: 700;
  margin-bottom: 0;
`;

const LinkButton = styled.button`
  background: none;
  border: none;
  padding: 0;
  text-decoration: underline;
  cursor: pointer;
  font: inherit;
`;

const Preformatted = styled.pre`
  white-space: pre-wrap;
  font: inherit;
`;

export function AttributionEntry({ attribution }: { attribution: Attribution }) {
  const { name, version, website, licenses } = attribution;
  return (
    <Entry data-testid="attribution">
      <Name id="name">
        {name}
        {version !== undefined && `@${version}`}:
      </Name>
      {website !== undefined && (
        <LinkButton
          type="button"
          aria-label={`Visit ${name} website`}
          onClick={() => {
            openUrl(website).catch((e) => console.error('Failed to open the website', e));
          }}
        >
          Website
        </LinkButton>
      )}
      <Row label="Licence/s" value={licenses.includes('\n') ? <Preformatted>{licenses}</Preformatted> : licenses} />
    </Entry>
  );
}

function Attributions() {
  const [open, setOpen] = useState(false);
  const [list, setList] = useState<Attribution[]>([]);

  useEffect(() => {
    loadAttributions()
      .then(setList)
      .catch((e) => console.error('Failed to load the attributions', e));
  }, []);

  return (
    <Section>
      <Button text="Open Source Attributions" buttonType="secondary" onClick={() => setOpen(true)} />
      <Modal title="Open Source Attributions" isOpen={open} onClose={() => setOpen(false)}>
        <ScrollContainer maxHeight={250}>
          {list.map((a, i) => (
            <AttributionEntry key={i} attribution={a} />
          ))}
        </ScrollContainer>
      </Modal>
    </Section>
  );
}

export function About() {
  const [version, setVersion] = useState<string | undefined>(undefined);
  useEffect(() => {
    getVersion()
      .then(setVersion)
      .catch((e) => console.error('Failed to get the application version', e));
  }, []);
  return (
    <>
      <Header />
      <Version>Version: {version}</Version>
      <Attributions />
    </>
  );
}
