export { AnimatedSmiley } from './AnimatedSmiley';
export { Button, type ButtonType } from './Button';
export { FormControl } from './FormControl';
export { Divider, GappedContainer, Row, ScrollContainer } from './Layout';
export { BarLoader, CircleLoader } from './Loaders';
export { Modal } from './Modal';
