// Reads the allowed values of the media configurations of one ONVIF device of the server with
// the npm onvif client and prints one line per step: "<step> ok <value as JSON>" or
// "<step> error <HTTP status> <message>". The client's own calls ask for the encoder options;
// the other options go through the client's request path (its WS-Security header and SOAP
// handling) with the body an ONVIF client sends, through the media service and, for the source
// options, through the device IO service. Every SOAP answer is written to the output folder as
// <number>-<step>.xml.
//
// node options.js <host> <port> <path> <user> <password> <output folder>

'use strict';

const { recordedCamera } = require('./recorded_camera');
const { linerase } = require('onvif/lib/utils');

const [host, port, devicePath, user, password, outFolder] = process.argv.slice(2);
const MEDIA = 'http://www.onvif.org/ver10/media/wsdl';
const DEVICEIO = 'http://www.onvif.org/ver10/deviceIO/wsdl';

const cam = recordedCamera({ host, port, devicePath, user, password, outFolder });

function report(step, err, value) {
	if (err) {
		console.log(`${step} error ${cam.lastStatus} ${err.message}`);
	} else {
		console.log(`${step} ok ${JSON.stringify(value)}`);
	}
}

function call(step, method, ...args) {
	cam.step = step;
	return new Promise((resolve) => {
		try {
			cam[method](...args, (err, value) => {
				report(step, err, value);
				resolve(err ? null : value);
			});
		} catch (e) {
			console.log(`${step} error thrown ${e.message}`);
			resolve(null);
		}
	});
}

// An operation of the service namespace without a client call of its own.
function request(step, operation, namespace, content) {
	cam.step = step;
	const body = cam._envelopeHeader() + `<${operation} xmlns="${namespace}">${content || ''}</${operation}>` +
		cam._envelopeFooter();
	return new Promise((resolve) => {
		cam._request({ service: 'media', body }, (err, data) => {
			const value = err ? null : linerase(data[0]);
			report(step, err, value);
			resolve(value);
		});
	});
}

async function main() {
	await call('GetSystemDateAndTime', 'getSystemDateAndTime');
	await call('GetCapabilities', 'getCapabilities');
	await call('VideoEncoderOptions', 'getVideoEncoderConfigurationOptions', { configurationToken: '0' });
	await call('AudioEncoderOptions', 'getAudioEncoderConfigurationOptions', '0');
	await request('VideoSourceOptions', 'GetVideoSourceConfigurationOptions', MEDIA,
		'<ConfigurationToken>0</ConfigurationToken>');
	await request('AudioSourceOptions', 'GetAudioSourceConfigurationOptions', MEDIA,
		'<ConfigurationToken>0</ConfigurationToken>');
	await request('AudioDecoderOptions', 'GetAudioDecoderConfigurationOptions', MEDIA,
		'<ConfigurationToken>0</ConfigurationToken>');
	await request('AudioOutputOptions', 'GetAudioOutputConfigurationOptions', MEDIA,
		'<ConfigurationToken>0</ConfigurationToken>');
	await request('DeviceIOVideoSourceOptions', 'GetVideoSourceConfigurationOptions', DEVICEIO,
		'<VideoSourceToken>0</VideoSourceToken>');
	await request('DeviceIOAudioSourceOptions', 'GetAudioSourceConfigurationOptions', DEVICEIO,
		'<AudioSourceToken>0</AudioSourceToken>');
}

main().catch((e) => {
	console.log(`client error ${e && e.stack}`);
	process.exit(1);
});
